#pragma once
// What the window's run controls and background checks work with besides the
// window itself: the update services they call (tests hand in their own), the
// record a check's worker hands its finisher, the gate through which workers
// post to the window, and the registry of jobs that keeps a client update
// from being offered while work runs.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "service/client_context.h"
#include "service/runtime_refresh.h"
#include "service/updater.h"

namespace kestrune {

// Thread names of the checks and of the sync before a run.
inline constexpr const char* VISIBLE_UPDATE_THREAD = "visible-update-check";
inline constexpr const char* ENTRY_CATALOG_THREAD = "entry-catalog-check";
inline constexpr const char* HOURLY_CONFIG_THREAD = "hourly-runtime-config-check";
inline constexpr const char* CONFIG_SYNC_THREAD = "generation-config-sync";

// The service calls of the checks, the sync and the update offer. Every member
// may be called from a worker thread except open_download_page.
struct UpdateServices {
  std::function<bool()> server_enabled;
  std::function<service::UpdateCheckResult(const service::UpdateProgress&)> check_updates_in_app;
  std::function<service::UpdateCheckResult()> check_entry_updates;
  std::function<service::UpdateCheckResult()> check_runtime_and_version;
  std::function<service::RuntimeRefreshResult()> refresh_runtime_config;
  // Puts the provider keys into the key store; throws when they cannot be had.
  std::function<bool(bool force_refresh)> install_runtime_credentials;
  // The effective runtime configuration; reads files only.
  std::function<ojson()> active_runtime_config;
  service::ClientUpdateLauncher launch_client_update;
  // The product's download page in the browser; throws when it cannot open.
  std::function<void()> open_download_page;
};

// The program's own: the installation's service settings and transport.
UpdateServices default_update_services();
// The same against another program folder, transport or clock; the context's
// transport must outlive every call.
UpdateServices update_services_for(const service::ServiceClientContext& context);

// What a check's worker hands its finisher. When the result (or a deferred
// configuration) calls for an application, the worker has already put the
// provider keys into the key store, so the application on the Tk thread never
// waits on the service; `key_install_error` is that install's failure text.
struct CheckOutcome {
  service::UpdateCheckResult result;
  std::string key_install_error;
};

// The jobs that keep a pending client update from being offered: the main run
// and the jobs of pages and child windows register their threads here for as
// long as they run. A job counts from enter() until the token it returned is
// dropped; the token may outlive the registry.
class ActiveJobs {
 public:
  using Token = std::shared_ptr<void>;
  Token enter();
  bool any() const { return count_->load() > 0; }

 private:
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kestrune
