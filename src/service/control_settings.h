#pragma once
// The control-plane service settings: the `server` object of
// "runtime_api_config.json" beside the executable.
#include <filesystem>
#include <string>

namespace kestrune::service {

struct ServerSettings {
  bool enabled = false;
  std::string base_url;  // trimmed, without a trailing "/"
};

// Reads the settings from `runtime_dir`; a missing or broken file reads as
// "not enabled".
ServerSettings read_server_settings(const std::filesystem::path& runtime_dir);

// True when the service is configured: a true `enabled` and a non-blank
// `base_url`.
bool server_enabled(const std::filesystem::path& runtime_dir);
bool server_enabled();

}  // namespace kestrune::service
