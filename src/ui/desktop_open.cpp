#include "ui/desktop_open.h"

#include <memory>

#include "platform/platform_error.h"
#include "platform/process.h"
#include "ui/dialogs.h"

namespace kestrune::ui {

namespace {

constexpr std::string_view kFolder = "文件夹";

// The status callback runs on the opener's waiting thread: only the post
// crosses to the Tk thread, and a status of 0 (the desktop took it) says
// nothing.
std::function<void(int)> on_failure_status(std::string_view what, const Mailbox::PostFn& post,
                                           const std::shared_ptr<OpenFailureReport>& report) {
  return [what = std::string(what), post, report](int status) {
    if (status == 0 || !post) return;
    post([what, status, report] { (*report)(open_failure_message(what, platform::default_app_failure_text(status))); });
  };
}

}  // namespace

std::string open_failure_message(std::string_view what, std::string_view reason) {
  return "无法打开" + std::string(what) + "：" + std::string(reason);
}

OpenFailureReport open_failure_box(Dialogs& dialogs) {
  return [&dialogs](const std::string& message) { dialogs.error("打开失败", message); };
}

void open_reporting(const std::filesystem::path& target, std::string_view what, const Mailbox::PostFn& post,
                    OpenFailureReport report) {
  auto shared = std::make_shared<OpenFailureReport>(std::move(report));
  try {
    platform::open_with_default_app_reporting(target, on_failure_status(what, post, shared));
  } catch (const platform::PlatformError& e) {
    (*shared)(open_failure_message(what, platform::default_app_start_failure_text(e.os_error())));
  }
}

bool open_folder_reporting(const std::filesystem::path& folder, const Mailbox::PostFn& post, OpenFailureReport report,
                           const FolderOpener& opener) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return false;
  // Made absolute, the path never starts with "-", so the opener cannot take
  // it for one of its options.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return false;
  auto shared = std::make_shared<OpenFailureReport>(std::move(report));
  try {
    return opener ? opener(absolute, on_failure_status(kFolder, post, shared))
                  : platform::open_folder(absolute, on_failure_status(kFolder, post, shared));
  } catch (const platform::PlatformError& e) {
    (*shared)(open_failure_message(kFolder, platform::default_app_start_failure_text(e.os_error())));
    return true;
  }
}

}  // namespace kestrune::ui
