#pragma once
// The updater's start-up services.
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json_text.h"
#include "service/control_settings.h"
#include "service/control_transport.h"

namespace kestrune::service {

// The file name of the main executable in the installation folder.
inline constexpr const char* MAIN_EXECUTABLE = "tolvendrix";

inline constexpr const char* UPDATE_MANIFEST_PATH = "/api/v1/client/update-manifest";

// Hands a client update from the manifest to the outside updater program;
// returns whether it started. A throw counts as not started.
using ClientUpdateLauncher = std::function<bool(const ojson& manifest, const std::string& base_url)>;
bool launch_client_update(const ojson& manifest, const std::string& base_url);

// Stops a client below the service's minimum version: fetches the update
// manifest and, when `minimum_client_version` is above CLIENT_VERSION, starts
// the updater and throws ClientUpdateRequired. Returns at once when the service
// is not configured. An error status, a reply that is not a JSON object and a
// failed transport throw.
void enforce_minimum_client_version();
void enforce_minimum_client_version_with(const std::filesystem::path& root, const std::string& client_version,
                                         const ControlTransport& transport, const ClientUpdateLauncher& launch);

struct StartupUpdateResult {
  bool checked = false;
  bool entry_updated = false;
  bool full_update_started = false;
  std::string error;
};

// The folder entrance bundles are installed into: the entrance catalogue's
// per-user folder, so that the catalogue sees every installed bundle. Created
// with its parents when missing; throws kestrune::Error when that fails.
std::filesystem::path entry_root();

// The start-up update check; ordinary failures land in `error`.
StartupUpdateResult check_startup_updates(bool include_entry = true);

// Brings the desktop launcher up to date with `main_executable`. Throws with a
// Chinese sentence when the target is missing.
bool sync_desktop_shortcuts(const std::filesystem::path& main_executable);

}  // namespace kestrune::service
