#pragma once
// The service client's place in the installation: the program folder, the
// control-plane settings in "runtime_api_config.json" and the installed client
// version in "client_version.json", both beside the executable. The program
// only reads these files; the installation provides them.
//
// Every function that reads a file takes the program folder, so that tests can
// point it elsewhere; the forms without it use runtime_root().
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"

namespace kestrune::service {

namespace fs = std::filesystem;

inline constexpr const char* RUNTIME_API_CONFIG_FILE = "runtime_api_config.json";
inline constexpr const char* CLIENT_VERSION_FILE = "client_version.json";
// The version built into the program.
inline constexpr std::string_view BUILTIN_CLIENT_VERSION = "2026v05.07";

// A client version the service no longer serves; the message tells the user to
// update.
KESTRUNE_ERROR_CLASS(ClientUpdateRequired, Error);

// The folder of the running executable, links resolved.
fs::path runtime_root();

// The JSON object that UTF-8 text holds (a leading byte-order mark skipped); an
// empty object for text that is not UTF-8, not JSON or another JSON value.
ojson parse_json_object(std::string text);

// A JSON object read from a UTF-8 file (a leading byte-order mark skipped); an
// empty object when the file is missing, unreadable, not JSON or holds another
// JSON value. Never throws.
ojson read_json_object(const fs::path& path);

// The whole "runtime_api_config.json", read anew on every call.
ojson runtime_config(const fs::path& root);
ojson runtime_config();
// Its `server` member when that is an object, else an empty object.
ojson server_settings(const fs::path& root);
ojson server_settings();
// True when `server.enabled` is truthy and `server.base_url`, trimmed, is not
// empty; `base_url` is not looked at while `enabled` is not truthy.
bool server_enabled(const fs::path& root);
bool server_enabled();
// The service's base address as every caller appends endpoint paths to it:
// `server.base_url` in text form, trimmed, without trailing "/" characters.
// Empty when it is absent.
std::string control_base_url(const fs::path& root);
std::string control_base_url();

// The installed client version: "version" of client_version.json, trimmed,
// when it is a non-empty text form; BUILTIN_CLIENT_VERSION otherwise.
std::string read_client_version(const fs::path& root);
// CLIENT_VERSION: read_client_version of the program folder, taken once when
// first asked and fixed for the life of the process.
const std::string& CLIENT_VERSION();

// Version order: the runs of decimal digits read as integers, compared left to
// right ("2026v05.07" is 2026, 5, 7).
bool version_lower(std::string_view a, std::string_view b);

}  // namespace kestrune::service
