/*
 * Copies key variables from the process environment into one mutex-guarded map, which the
 * accessors then read and change. Loading leaves the environment itself untouched, so
 * child_environment must filter the same names out again whenever it builds a child's list. Both
 * sides use is_key_variable, so what counts as a key is decided in one place.
 */
#include "platform/keystore.h"

#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace kestrune::platform {

namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> keys;
};

// Never destroyed: daemon threads may still read keys while the process ends.
Store& store() {
  static auto* s = new Store;
  return *s;
}

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

KeyStore& KeyStore::instance() {
  static auto* ks = new KeyStore;
  return *ks;
}

bool KeyStore::is_key_variable(const std::string& name) {
  std::string_view n = name;
  constexpr std::string_view prefix = "QVRN_";
  constexpr std::string_view route_prefix = "QVRN_ROUTEKEY_";
  constexpr std::string_view suffix = "_API_KEY";
  // The shortest name the suffix test accepts has 5 + 8 - 1 = 12 characters, exactly the length of
  // QVRN_API_KEY; that check also keeps the size subtraction from wrapping below zero.
  if (n.substr(0, prefix.size()) != prefix) return false;
  if (n.substr(0, route_prefix.size()) == route_prefix) return true;
  // "QVRN_API_KEY" shares its underscore between prefix and suffix; it is
  // treated as a key too rather than let one slip through.
  return n.size() >= prefix.size() + suffix.size() - 1 && n.substr(n.size() - suffix.size()) == suffix;
}

void KeyStore::load_from_environment() {
  std::map<std::string, std::string> found;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // The entry is split at its first "=", so a value may contain more of them.
    if (is_key_variable(name)) found[name] = std::string(entry.substr(eq + 1));
  }
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Merges into the store: a name found in the environment replaces its stored value, and other
  // stored names stay.
  for (auto& [name, value] : found) s.keys[name] = std::move(value);
}

std::string KeyStore::get(const std::string& name, const std::string& fallback) const {
  // A key stored with an empty value is returned as empty; the fallback serves only names that are
  // absent.
  return find(name).value_or(fallback);
}

std::optional<std::string> KeyStore::find(const std::string& name) const {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto it = s.keys.find(name);
  if (it == s.keys.end()) return std::nullopt;
  return it->second;
}

void KeyStore::set(const std::string& name, const std::string& value) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.keys[name] = value;
}

void KeyStore::erase(const std::string& name) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.keys.erase(name);
}

std::map<std::string, std::string> KeyStore::snapshot() const {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  // The copy is made while the lock is held, so the caller can walk it while other threads change
  // the store.
  return s.keys;
}

void KeyStore::clear() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.keys.clear();
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::set<std::string_view> overridden;
  // These views point into the strings of extra, which outlive the set.
  for (const auto& kv : extra) overridden.insert(name_of(kv));
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.find('=') == std::string_view::npos) continue;
    std::string_view name = name_of(entry);
    if (KeyStore::is_key_variable(std::string(name)) || overridden.count(name)) continue;
    env.emplace_back(entry);
  }
  // Added as given, without the key filter. Inherited entries of the same names were dropped
  // above, so a child sees the value from here and not two competing ones.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace kestrune::platform
