// The end of a run on the window: the status line the task page shows, the
// folder of the photos the run could not finish, and the start of the next
// run, which shows only its own results.
#include <exception>

#include "core/error.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "platform/process.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {

void ProductImageApp::show_run_end(long long run_id, const RunOutcome& outcome) {
  if (run_id != active_generation_run_id.load()) return;
  run_end_status = kestrune::run_end_status(outcome);
  run_unfinished_folder = outcome.unfinished_folder;
  variables().set(workspace::TASK_STATUS_VAR, run_end_status);
}

void ProductImageApp::show_new_run() {
  run_end_status.clear();
  run_unfinished_folder.reset();
  clear_main_previews();
}

void ProductImageApp::open_unfinished_folder() {
  if (!run_unfinished_folder) return;
  const std::filesystem::path folder = *run_unfinished_folder;
  try {
    if (!desktop_opener_) {
      open_file_(folder);
      return;
    }
    const bool started = platform::open_folder(folder, [post = worker_mailbox.sender(), this](int status) {
      if (status == 0) return;
      post([this, status] {
        dialogs_->error("打开失败", "无法打开未完成图片文件夹：" + platform::default_app_failure_text(status));
      });
    });
    if (!started) dialogs_->error("打开失败", "无法打开未完成图片文件夹：文件夹不存在，或系统没有可以打开文件夹的程序。");
  } catch (...) {
    dialogs_->error("打开失败", "无法打开未完成图片文件夹：" + failure_text(std::current_exception()));
  }
}

}  // namespace kestrune
