#pragma once
// The in-process store of provider keys. Keys keep their QVRN_ variable names,
// but never go back into the process environment: setenv is not thread-safe,
// and child processes must not inherit them.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

class KeyStore {
 public:
  static KeyStore& instance();

  // Fills the store from the process environment (every QVRN_*_API_KEY and
  // QVRN_ROUTEKEY_* variable). Called once at start, before threads exist.
  void load_from_environment();

  // The value, or `fallback` when unset.
  std::string get(const std::string& name, const std::string& fallback = "") const;
  std::optional<std::string> find(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
  void erase(const std::string& name);
  std::map<std::string, std::string> snapshot() const;
  void clear();

  // Whether a variable name carries a key and must not reach a child process.
  static bool is_key_variable(const std::string& name);

 private:
  KeyStore() = default;
};

// The environment for a child process: the current environment minus every key
// variable, plus `extra` (NAME=value entries).
std::vector<std::string> child_environment(const std::vector<std::string>& extra = {});

}  // namespace kestrune::platform
