#pragma once
// settings.json beside the executable: the user's choices as one JSON object.
// Provider keys never stay in it in the clear: the per-provider keys live in a
// sealed per-user cache, the built-in route's key in the in-process key store
// only (the relay's entry "中转站" is never cached).
// Every function takes the folder of the settings file, so that tests can point
// it at a temporary folder; the program uses the runtime folder.
#include <filesystem>

#include "core/json_text.h"
#include "platform/paths.h"

namespace kestrune {

namespace fs = std::filesystem;

// _runtime_app_dir: the folder of the running executable.
fs::path runtime_app_dir();
// _settings_file: "settings.json" in `dir`.
fs::path settings_file(const fs::path& dir = platform::runtime_dir());

// Reads the settings object. A missing, unreadable or malformed file, or one
// that does not hold an object, gives an empty object; never fails. The cached
// provider keys are put back into "api_keys_by_provider" (top level and the
// "text_to_image" block); a relay key an older cache still holds stays out.
// A file that still holds provider keys in the clear is rewritten once with
// those keys moved into the sealed cache.
ojson load_settings(const fs::path& dir = platform::runtime_dir());

// Writes the whole settings object: the keys of its "api_keys_by_provider"
// objects, all but the relay's, go into the sealed cache (replacing that
// block's cached keys), and the file gets the object without "api_key" and
// without those objects, as UTF-8 with two-space indentation, non-ASCII kept
// and CR LF line breaks, through a temporary file and a rename. An existing file that does not parse
// is moved aside as "settings.json.bad-<time>" first. The folder must exist.
// Failures throw kestrune::Error.
void save_settings(const ojson& data, const fs::path& dir = platform::runtime_dir());

// Empties a packaged "api_key" once per user account and writes the clearing
// marker; only load_settings calls it. Returns the settings object to use.
ojson clear_packaged_api_key_once(const ojson& settings, const fs::path& dir = platform::runtime_dir());

// _auth_appdata_dir: "Pelorin_Auth" in the roaming per-user folder (not created here).
fs::path auth_appdata_dir();
// _api_key_reset_marker: "api_key_reset_done.flag" in that folder.
fs::path api_key_reset_marker();
// The sealed provider-key cache in that folder.
fs::path provider_key_cache_file();

}  // namespace kestrune
