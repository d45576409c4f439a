/*
 * Brings provider keys from the service or the cache into the key store.
 * install_runtime_credentials_with picks a reply through credentials_to_install, maps its keys to
 * variable names, sets the new values and only then erases the rest. A fetch that succeeds also
 * refreshes the cache, which is what later starts and the fallback rely on. The reply is chosen
 * before the store is touched, so a failed fetch without a usable cache changes no key.
 */
#include "service/credentials.h"

#include <filesystem>
#include <set>

#include "core/credential_env.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "net/http.h"
#include "platform/keystore.h"
#include "service/control_settings.h"
#include "service/credential_cache.h"

namespace kestrune::service {

namespace {

// The text of a service error reply: its `detail`, else its `message`; for a
// body that is no JSON object, its first 300 characters.
std::string error_reply_text(const net::Response& response) {
  ojson detail;
  auto doc = parse_json(response.body);
  if (doc && doc->is_object()) {
    if (const ojson* d = settings_value(*doc, "detail")) detail = *d;
    // An empty `detail` counts as absent: {"detail": "", "message": "quota used up"} gives "quota
    // used up".
    if (!json_truthy(detail)) {
      const ojson* m = settings_value(*doc, "message");
      detail = m ? *m : ojson();
    }
  } else {
    detail = text::prefix(response.body, 300);
  }
  if (json_truthy(detail)) return json_text_form(detail);
  return "服务器返回HTTP " + std::to_string(response.status);
}

// The key of a credential as it goes into the store: its text form, trimmed;
// empty when absent or empty-like.
std::string key_value(const ojson& keys, const std::string& credential_key) {
  const ojson* v = settings_value(keys, credential_key);
  return v ? text::strip(json_text_or_empty(*v)) : std::string();
}

// The reply to install: the fresh cache, the service's answer, or a cache at
// most STALE_CREDENTIAL_GRACE past its expiry when the service fails.
ojson credentials_to_install(const ServiceClientContext& context, bool force_refresh) {
  // Read once, so the fresh check and the later grace check judge the same instant however long
  // the request takes.
  const Instant now = context.current_time();
  if (!force_refresh) {
    ojson fresh = load_cache(true, now);
    if (!fresh.empty()) return fresh;
  }
  try {
    return fetch_credentials_with(context);
  } catch (const ClientUpdateRequired&) {
    // Must come before the catch-all, or a cached reply would hide the demand to update.
    throw;
  } catch (...) {
    // This also covers a reply that arrived but could not be written to the cache: the older
    // record is then used if its age allows.
    const ojson stale = load_cache(false, now);
    std::optional<Instant> expiry;
    if (!stale.empty()) {
      const ojson* expires = settings_value(stale, "expires_at");
      expiry = parse_time(expires ? *expires : ojson(""));
    }
    // With an expiry of 08:00:00 the 43200 seconds run to 20:00:00 inclusive; at 20:00:01 the
    // fetch failure is thrown on. After a forced refresh the record may not have expired yet; the
    // difference is then negative and passes.
    if (!expiry || now - *expiry > STALE_CREDENTIAL_GRACE) throw;
    return stale;
  }
}

}  // namespace

std::string credential_env_name(const std::string& credential_key) {
  // The qualification is needed: an unqualified call would find this function itself and recurse
  // without end.
  return kestrune::credential_env_name(credential_key);
}

std::vector<std::pair<std::string, std::string>> credential_variable_mapping(const ojson& keys) {
  std::vector<std::pair<std::string, std::string>> mapping;
  std::set<std::string> listed;
  auto add = [&](std::string key, std::string variable) {
    // The first entry for a key wins, so a reply's "route_" member that repeats a family key adds
    // no second row.
    if (!listed.insert(key).second) return;
    mapping.emplace_back(std::move(key), std::move(variable));
  };
  for (const auto& [key, variable] : FIXED_CREDENTIAL_VARIABLES) add(std::string(key), std::string(variable));
  for (const auto& family : FAMILY_ROUTE_CREDENTIAL_KEYS) {
    const std::string key(family.credential_key);
    add(key, credential_env_name(key));
  }
  if (keys.is_object()) {
    for (const auto& item : keys.items())
      if (text::starts_with(item.key(), "route_")) add(item.key(), credential_env_name(item.key()));
  }
  return mapping;
}

ojson fetch_credentials(double timeout) { return fetch_credentials_with(default_client_context(), timeout); }

ojson fetch_credentials_with(const ServiceClientContext& context, double timeout) {
  const std::string base_url = control_base_url(context.root);
  if (base_url.empty()) throw Error("尚未配置安全凭证服务器地址。");

  net::Request options;
  options.json(client_request_body(context));
  options.timeout = net::Timeouts{8, control_read_timeout(timeout)};
  const net::Response response = context.control().post(base_url + CREDENTIALS_PATH, std::move(options));

  // Tested before the general branch, which would otherwise take 426 as an ordinary error and let
  // the stale cache stand in.
  if (response.status == 426) throw ClientUpdateRequired("当前版本已停止使用，请更新客户端。");
  if (response.status >= 400) throw Error(error_reply_text(response));

  ojson data = response.json();
  const ojson* keys = settings_value(data, "keys");
  if (!data.is_object() || !keys || !keys->is_object()) throw Error("服务器没有返回有效的安全凭证。");
  // Saved only once `keys` is known to be an object, so a malformed reply cannot replace a good
  // record.
  save_cache(data);
  return data;
}

bool install_runtime_credentials(bool force_refresh) {
  return install_runtime_credentials_with(default_client_context(), force_refresh);
}

bool install_runtime_credentials_with(const ServiceClientContext& context, bool force_refresh) {
  if (!server_enabled(context.root)) return false;
  const ojson data = credentials_to_install(context, force_refresh);
  const ojson* member = settings_value(data, "keys");
  const ojson keys = member && member->is_object() ? *member : ojson::object();

  auto& store = platform::KeyStore::instance();
  std::set<std::string> installed;
  std::vector<std::string> removed;
  for (const auto& [credential_key, variable] : credential_variable_mapping(keys)) {
    const std::string value = key_value(keys, credential_key);
    if (value.empty()) {
      // The table lists the fixed and family keys even if the reply lacks them, so a key missing
      // from the reply arrives here with an empty value and its old variable goes.
      removed.push_back(variable);
    } else {
      store.set(variable, value);
      installed.insert(variable);
    }
  }
  // A route key the service no longer issues must not stay usable.
  for (const auto& [name, value] : store.snapshot()) {
    // Route names from an earlier reply are not in this reply's table, so only the store itself
    // can reveal them. A route key that came back empty may be listed twice.
    if (text::starts_with(name, ROUTE_KEY_VARIABLE_PREFIX) && !installed.count(name)) removed.push_back(name);
  }
  for (const auto& name : removed) store.erase(name);
  // Tells about image and route keys only: a reply that leaves just a chat key in the store gives
  // false.
  return image_key_present();
}

void clear_cached_credentials() {
  try {
    std::error_code ignored;
    // The error code keeps a failed removal quiet, but credential_path creates the folder first
    // and can throw, hence the surrounding try.
    std::filesystem::remove(credential_path(), ignored);
  } catch (...) {
    // No cache folder means no cache.
  }
}

bool image_key_present() {
  auto& store = platform::KeyStore::instance();
  if (!store.get("QVRN_IMAGE_API_KEY").empty() || !store.get("QVRN_ROZUZA_IMAGE_API_KEY").empty()) return true;
  for (const auto& [name, value] : store.snapshot())
    if (text::starts_with(name, ROUTE_KEY_VARIABLE_PREFIX) && !value.empty()) return true;
  return false;
}

}  // namespace kestrune::service
