/*
 * Guards start-up with a minimum client version and runs the update checks a user or the program
 * asks for. The version guard reports by throwing, whereas the checks collect their failures in an
 * UpdateCheckResult. They share check_runtime_part, which refreshes the configuration first and
 * installs the provider keys only if that went without error. Functions without a context or root
 * fill in the defaults and pass on to their `_with` form.
 */
#include "service/updater.h"

#include <fmt/format.h>

#include "catalog/catalog_paths.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "net/errors.h"
#include "platform/platform_error.h"
#include "service/credentials.h"
#include "service/runtime_refresh.h"

#ifndef KESTRUNE_DOWNLOAD_PAGE_URL
#error "KESTRUNE_DOWNLOAD_PAGE_URL comes from the build (src/service/CMakeLists.txt)"
#endif

namespace kestrune::service {

bool launch_client_update(const ojson& /*manifest*/, const std::string& /*base_url*/) {
  // Handing an update to the updater program belongs to the install layout,
  // which is not part of this build yet: the update counts as not started.
  return false;
}

void enforce_minimum_client_version() {
  enforce_minimum_client_version_with(runtime_root(), CLIENT_VERSION(), control_transport(), launch_client_update);
}

// Returns normally only if the service is disabled, names no minimum, or the client is not below
// it. Transport, status and JSON failures are not caught here and reach the caller as well.
void enforce_minimum_client_version_with(const std::filesystem::path& root, const std::string& client_version,
                                         const ControlTransport& transport, const ClientUpdateLauncher& launch) {
  if (!server_enabled(root)) return;
  const std::string base_url = control_base_url(root);
  net::Request options;
  options.params = {{"client_version", client_version}};
  options.timeout = net::Timeouts{5, 10};
  const net::Response response = transport.get(base_url + UPDATE_MANIFEST_PATH, std::move(options));
  net::raise_for_status(response);
  const ojson manifest = response.json();
  if (!manifest.is_object()) throw Error("更新清单格式无效。");

  const std::string minimum = settings_text(manifest, "minimum_client_version");
  if (minimum.empty() || !version_lower(client_version, minimum)) return;

  bool started = false;
  try {
    // An empty launcher counts as not started, the same as one that returns false.
    started = launch && launch(manifest, base_url);
  } catch (...) {
    // A launcher that throws only changes the wording below; the outdated client is refused either
    // way.
    started = false;
  }
  throw ClientUpdateRequired("当前版本已停止使用，必须更新到 " + minimum +
                             (started ? "。更新程序已启动，请完成更新后重新打开软件。"
                                      : "。自动更新未启动，请下载安装最新完整客户端。"));
}

std::filesystem::path entry_root() {
  const std::filesystem::path root = catalog::persistent_entry_root();
  std::error_code ec;
  // An existing folder sets no error code, so repeated calls succeed.
  std::filesystem::create_directories(root, ec);
  if (ec) throw Error(fmt::format("无法创建入口文件夹：{}（{}）", root.string(), platform::os_error_text(ec)));
  return root;
}

StartupUpdateResult check_startup_updates(bool /*include_entry*/) {
  StartupUpdateResult result;
  if (!server_enabled()) return result;
  result.error = "更新检查暂未接入";
  return result;
}

namespace {

// The runtime half of a check: the configuration refresh, then the provider
// keys while the service answered.
void check_runtime_part(const ServiceClientContext& context, UpdateCheckResult& result) {
  // Turns both ways a refresh can fail, a thrown exception and a returned `error`, into one error
  // text that is then tested in a single place.
  RuntimeRefreshResult refresh;
  try {
    refresh = refresh_runtime_config_with(context);
  } catch (...) {
    refresh.error = failure_text(std::current_exception());
    // An empty text would pass for success in the next test, so a failure without a message gets a
    // general one.
    if (refresh.error.empty()) refresh.error = "运行配置检查失败。";
  }
  if (!refresh.error.empty()) {
    // The error goes into both fields and the keys are left alone; `checked` and the update flags
    // keep their defaults.
    result.runtime_error = refresh.error;
    result.error = refresh.error;
    return;
  }
  result.checked = refresh.checked;
  // Takes `config_updated` rather than `updated`, so a refresh that stored only title models does
  // not count as a runtime update. Unset members, as when there is no base address, read as false.
  result.runtime_updated = refresh.config_updated.value_or(false);
  result.credentials_updated = refresh.credentials_updated.value_or(false);
  try {
    // Runs even when the refresh renewed nothing. A failure here fills `error` but not
    // `runtime_error`, and the flags set above stay, so a caller can see an update and an error
    // together.
    install_runtime_credentials_with(context, false);
  } catch (...) {
    result.error = failure_text(std::current_exception());
    if (result.error.empty()) result.error = "API Key更新失败。";
  }
}

}  // namespace

UpdateCheckResult check_updates_in_app(const UpdateProgress& progress) {
  return check_updates_in_app_with(default_client_context(), progress);
}

// Calls `progress` with 0 before the exchange and with 100 only when no error was recorded; after
// a failure the caller has to look at `error`, since no final step is reported. An empty
// `progress` is allowed.
UpdateCheckResult check_updates_in_app_with(const ServiceClientContext& context, const UpdateProgress& progress) {
  UpdateCheckResult result;
  if (!server_enabled(context.root)) return result;
  result.base_url = control_base_url(context.root);
  if (progress) progress(0, "正在检查软件更新……");
  check_runtime_part(context, result);
  if (progress && result.error.empty() && !result.entry_updated) {
    const bool renewed = result.runtime_updated || result.credentials_updated;
    progress(100, renewed ? "运行配置/API Key已更新" : "当前已是最新版本");
  }
  return result;
}

UpdateCheckResult check_entry_updates() { return check_entry_updates_with(default_client_context()); }

UpdateCheckResult check_entry_updates_with(const ServiceClientContext& context) {
  UpdateCheckResult result;
  if (!server_enabled(context.root)) return result;
  // Entrance bundles come with the update manifest, which is not fetched yet.
  result.base_url = control_base_url(context.root);
  return result;
}

UpdateCheckResult check_runtime_and_version() { return check_runtime_and_version_with(default_client_context()); }

// Does the same runtime work as the in-app check but reports no progress, leaving the result as
// the only output.
UpdateCheckResult check_runtime_and_version_with(const ServiceClientContext& context) {
  UpdateCheckResult result;
  if (!server_enabled(context.root)) return result;
  result.base_url = control_base_url(context.root);
  check_runtime_part(context, result);
  return result;
}

std::string download_page_address() { return KESTRUNE_DOWNLOAD_PAGE_URL; }

}  // namespace kestrune::service
