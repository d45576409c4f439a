#pragma once
// The updater's start-up services.
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json_text.h"
#include "service/client_context.h"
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

// What an update check found. Flags are false unless the check found that
// thing; `manifest` is the update manifest (empty until manifests are
// fetched), `base_url` the service's base address without a trailing "/",
// `error` the failure's text ("" when none), `runtime_error` the text of a
// failed configuration refresh.
struct UpdateCheckResult {
  bool checked = false;
  bool runtime_updated = false;
  bool credentials_updated = false;
  bool client_update_available = false;
  bool entry_updated = false;
  ojson manifest = ojson::object();
  std::string base_url;
  std::string error;
  std::string runtime_error;
};

// Progress of the visible check: a value of 0 to 100 and a message. Called on
// the checking thread.
using UpdateProgress = std::function<void(double value, const std::string& message)>;

// The three checks of a running window. Each returns every failure in
// `error`, never throws, and runs on the caller's thread. With the service not
// enabled every flag stays false and nothing is asked. With it enabled:
// - check_runtime_and_version refreshes the runtime configuration and, when
//   that succeeded, installs the provider keys (fresh cache first), reporting
//   `runtime_updated` and `credentials_updated` as the refresh found them; a
//   failed refresh fills `runtime_error` and `error`;
// - check_updates_in_app does the same between the progress reports
//   "正在检查软件更新……" at 0 and, when nothing failed and no entrance bundle
//   was installed, "运行配置/API Key已更新" or "当前已是最新版本" at 100;
// - check_entry_updates asks nothing yet.
// Manifests, entrance bundles and client updates are not checked yet: those
// flags stay false.
UpdateCheckResult check_updates_in_app(const UpdateProgress& progress = {});
UpdateCheckResult check_updates_in_app_with(const ServiceClientContext& context, const UpdateProgress& progress = {});
UpdateCheckResult check_entry_updates();
UpdateCheckResult check_entry_updates_with(const ServiceClientContext& context);
UpdateCheckResult check_runtime_and_version();
UpdateCheckResult check_runtime_and_version_with(const ServiceClientContext& context);

// The product's download page, a setting of the build; opened when a client
// update cannot be started.
std::string download_page_address();

// Brings the desktop launcher up to date with `main_executable`: the XDG
// desktop entry DESKTOP_ENTRY_NAME in the applications folder of the
// desktop's per-user data folder, and the program's icons (ui_assets/
// app_icon.png and app_icon_<N>.png beside the executable, when there) in its
// hicolor theme, each in the folder of the size its picture has (a picture
// that is not square or of none of the theme's sizes is left out). Each
// file is written atomically and only when its content changed, so a start
// from the same place rewrites nothing. Throws with a Chinese sentence when
// the target is missing or a file cannot be written.
inline constexpr const char* DESKTOP_ENTRY_NAME = "kestruneai.desktop";
bool sync_desktop_shortcuts(const std::filesystem::path& main_executable);
// The desktop entry's text for a launcher of `main_executable`.
std::string desktop_entry_text(const std::filesystem::path& main_executable);

}  // namespace kestrune::service
