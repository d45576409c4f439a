#include "service/updater.h"

#include <fmt/format.h>

#include "catalog/catalog_paths.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "net/errors.h"

namespace kestrune::service {

bool launch_client_update(const ojson& /*manifest*/, const std::string& /*base_url*/) {
  // Handing an update to the updater program belongs to the install layout,
  // which is not part of this build yet: the update counts as not started.
  return false;
}

void enforce_minimum_client_version() {
  enforce_minimum_client_version_with(runtime_root(), CLIENT_VERSION(), control_transport(), launch_client_update);
}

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
    started = launch && launch(manifest, base_url);
  } catch (...) {
    started = false;
  }
  throw ClientUpdateRequired("当前版本已停止使用，必须更新到 " + minimum +
                             (started ? "。更新程序已启动，请完成更新后重新打开软件。"
                                      : "。自动更新未启动，请下载安装最新完整客户端。"));
}

std::filesystem::path entry_root() {
  const std::filesystem::path root = catalog::persistent_entry_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) throw Error(fmt::format("无法创建入口文件夹：{}（{}）", root.string(), ec.message()));
  return root;
}

StartupUpdateResult check_startup_updates(bool /*include_entry*/) {
  StartupUpdateResult result;
  if (!server_enabled()) return result;
  result.error = "更新检查暂未接入";
  return result;
}

bool sync_desktop_shortcuts(const std::filesystem::path& main_executable) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(main_executable, ec))
    throw Error("桌面快捷方式同步失败：主程序不存在。");
  // Writing the launcher itself belongs to the install layout, which is not
  // part of this build yet.
  return true;
}

}  // namespace kestrune::service
