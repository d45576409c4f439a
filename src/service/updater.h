#pragma once
// The updater's start-up services.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace kestrune::service {

// The file name of the main executable in the installation folder.
inline constexpr const char* MAIN_EXECUTABLE = "tolvendrix";

KESTRUNE_ERROR_CLASS(ClientUpdateRequired, Error);

// Stops a client below the service's minimum version. Returns at once when the
// service is not configured.
void enforce_minimum_client_version();

struct StartupUpdateResult {
  bool checked = false;
  bool entry_updated = false;
  bool full_update_started = false;
  std::string error;
};

// The start-up update check; ordinary failures land in `error`.
StartupUpdateResult check_startup_updates(bool include_entry = true);

// Brings the desktop launcher up to date with `main_executable`. Throws with a
// Chinese sentence when the target is missing.
bool sync_desktop_shortcuts(const std::filesystem::path& main_executable);

}  // namespace kestrune::service
