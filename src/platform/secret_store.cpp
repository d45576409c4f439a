#include "platform/secret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/keystore.h"

namespace kestrune::platform {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// A store that answers at all answers within milliseconds; one that hangs
// must not hold the start for D-Bus's default 25 seconds.
constexpr int kCallTimeoutMs = 3000;

// The program's own attributes only. The items are stored by `secret-tool`,
// which writes no schema name, so the name is not matched.
const SecretSchema& key_schema() {
  static const SecretSchema schema = {
      "org.kestrune.KestruneAI.ApiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{SECRET_APPLICATION_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {SECRET_VARIABLE_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return schema;
}

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Table {
  GHashTable* table;
  ~Table() { g_hash_table_unref(table); }
};

struct Value {
  SecretValue* value;
  ~Value() {
    if (value) secret_value_unref(value);
  }
};

void drop(GError*& error) { g_clear_error(&error); }

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &error);
  if (!reply) {
    drop(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::string text_of(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct LockedItems {
  std::mutex mutex;
  std::set<std::string> variables;
};

LockedItems& locked_items() {
  static LockedItems& items = *new LockedItems;  // read while the process ends
  return items;
}

void note_locked(const std::string& variable) {
  LockedItems& items = locked_items();
  std::lock_guard lock(items.mutex);
  items.variables.insert(variable);
}

std::map<std::string, std::string> read_items(SecretService* service,
                                              const std::function<bool(const std::string&)>& wanted) {
  std::map<std::string, std::string> found;
  GError* error = nullptr;
  Table query{g_hash_table_new(g_str_hash, g_str_equal)};
  g_hash_table_insert(query.table, const_cast<char*>(SECRET_APPLICATION_ATTRIBUTE),
                      const_cast<char*>(SECRET_APPLICATION));
  // Neither unlocking nor loading while searching: secrets are fetched only
  // for the variables wanted, and a locked item stays locked.
  ItemList all{secret_service_search_sync(service, &key_schema(), query.table, SECRET_SEARCH_ALL, nullptr, &error)};
  if (error) {
    drop(error);
    return found;
  }
  ItemList chosen;
  std::vector<std::string> names;
  for (GList* l = all.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    Table attributes{secret_item_get_attributes(item)};
    const auto* variable = static_cast<const char*>(g_hash_table_lookup(attributes.table, SECRET_VARIABLE_ATTRIBUTE));
    if (!variable || !wanted(variable)) continue;
    if (secret_item_get_locked(item)) {
      note_locked(variable);
      continue;
    }
    chosen.items = g_list_append(chosen.items, g_object_ref(item));
  }
  if (!chosen.items) return found;
  if (!secret_item_load_secrets_sync(chosen.items, nullptr, &error)) {
    drop(error);
    return found;
  }
  for (GList* l = chosen.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    Table attributes{secret_item_get_attributes(item)};
    const auto* variable = static_cast<const char*>(g_hash_table_lookup(attributes.table, SECRET_VARIABLE_ATTRIBUTE));
    Value value{secret_item_get_secret(item)};
    if (!variable || !value.value) continue;
    std::string text = text_of(value.value);
    // Two items for one variable: the first found stands, as a shell's
    // first export would not be overwritten by a guess.
    if (!text.empty()) found.emplace(variable, std::move(text));
  }
  return found;
}

}  // namespace

bool session_bus_reachable() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::map<std::string, std::string> secret_store_values(const std::function<bool(const std::string&)>& wanted) {
  if (!session_bus_reachable()) return {};
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, Unref<GDBusConnection>> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)};
  if (!bus) {
    drop(error);
    return {};
  }
  // The session bus going away later must not end the program.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // Asked for its name, the bus would start a store that is installed but
  // not running, which then asks for a password: only a running one is read.
  if (!name_has_owner(bus.get(), kSecretsBusName)) return {};
  std::map<std::string, std::string> found;
  {
    std::unique_ptr<SecretService, Unref<SecretService>> service{
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error)};
    if (!service) {
      drop(error);
      return {};
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), kCallTimeoutMs);
    found = read_items(service.get(), wanted);
  }
  // Nothing else of the program talks D-Bus: the connection goes with the
  // service, rather than stay open for the rest of the run.
  secret_service_disconnect();
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return found;
}

int load_keys_from_secret_store() {
  KeyStore& keys = KeyStore::instance();
  const auto found = secret_store_values(
      [&keys](const std::string& name) { return KeyStore::is_key_variable(name) && keys.get(name).empty(); });
  for (const auto& [name, value] : found) keys.set(name, value);
  return static_cast<int>(found.size());
}

std::vector<std::string> locked_key_variables() {
  LockedItems& items = locked_items();
  std::lock_guard lock(items.mutex);
  return {items.variables.begin(), items.variables.end()};
}

std::string missing_key_sentence() {
  const std::vector<std::string> locked = locked_key_variables();
  if (locked.empty()) return "所选图片模型的服务器凭证未配置，请联系管理员。";
  std::string names;
  for (const std::string& name : locked) names += (names.empty() ? "" : "、") + name;
  return "所选图片模型的密钥保存在桌面钥匙环中，但钥匙环已锁定：请先解锁钥匙环（输入登录密码）后重新打开软件，"
         "或在启动前导出环境变量 " + names + "。";
}

}  // namespace kestrune::platform
