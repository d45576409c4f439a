#include "service/updater.h"

#include "service/control_settings.h"

namespace kestrune::service {

void enforce_minimum_client_version() {
  if (!server_enabled()) return;
  // The update manifest request is not part of this build yet: a configured
  // service whose manifest cannot be read fails the gate, as a network failure would.
  throw Error("版本检查接口暂未接入。", {.code = "E-UPDATE-CHECK"});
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
