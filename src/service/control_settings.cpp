/*
 * Reads the program folder's JSON settings and derives the control-plane address, its on/off state
 * and the client version from them. Each reader goes through read_json_object, which turns every
 * failure into an empty object, so callers fall back to defaults and need no error handling. The
 * overloads without a path use the runtime folder.
 */
#include "service/control_settings.h"

#include <fstream>
#include <sstream>

#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "platform/paths.h"

namespace kestrune::service {

fs::path runtime_root() { return platform::runtime_dir(); }

ojson parse_json_object(std::string text) {
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (text::starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  // Text that sanitizing would change is rejected whole, not repaired.
  if (text::sanitize_utf8(text) != text) return ojson::object();
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return ojson::object();
  return std::move(*doc);
}

ojson read_json_object(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    // A missing file and a malformed one look the same to the caller.
    if (!in) return ojson::object();
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_json_object(ss.str());
  } catch (...) {
    return ojson::object();
  }
}

ojson runtime_config(const fs::path& root) { return read_json_object(root / RUNTIME_API_CONFIG_FILE); }
ojson runtime_config() { return runtime_config(runtime_root()); }

ojson server_settings(const fs::path& root) {
  const ojson config = runtime_config(root);
  const ojson* server = settings_value(config, "server");
  // The pointer leads into the local config, so the object is returned as a copy.
  return server && server->is_object() ? *server : ojson::object();
}
ojson server_settings() { return server_settings(runtime_root()); }

namespace {

// Null, false, 0 and empty values count as no address.
std::string base_url_of(const ojson& server) {
  // All trailing slashes are removed below, so an address ending in "//" loses both.
  std::string url = settings_text(server, "base_url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

bool server_enabled(const fs::path& root) {
  const ojson server = server_settings(root);
  const ojson* enabled = settings_value(server, "enabled");
  // Being switched on is not enough: an address must be set as well.
  if (!enabled || !json_truthy(*enabled)) return false;
  return !settings_text(server, "base_url").empty();
}
bool server_enabled() { return server_enabled(runtime_root()); }

std::string control_base_url(const fs::path& root) { return base_url_of(server_settings(root)); }
std::string control_base_url() { return control_base_url(runtime_root()); }

std::string read_client_version(const fs::path& root) {
  const std::string version = settings_text(read_json_object(root / CLIENT_VERSION_FILE), "version");
  // Covers a missing file, broken JSON and an empty version alike.
  return version.empty() ? std::string(BUILTIN_CLIENT_VERSION) : version;
}

// Read once at first use; a version file changed later is not noticed by this process.
const std::string& CLIENT_VERSION() {
  // Never destroyed: background requests may still name it while the process ends.
  static const std::string& version = *new std::string(read_client_version(runtime_root()));
  return version;
}

// Compares the extracted digit runs in sequence, not the raw text; versions with equal runs are
// not lower either way.
bool version_lower(std::string_view a, std::string_view b) { return text::digit_runs(a) < text::digit_runs(b); }

}  // namespace kestrune::service
