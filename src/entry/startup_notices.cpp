#include "entry/startup_notices.h"

#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_log.h"
#include "workspace/shell/visual_workspace.h"

namespace kestrune::entry {

void StartupNotices::post(const ui::Mailbox::Sender& sender, ProductImageApp* app, const std::string& line) {
  // One run log holds the start's lines, beside the runs' own.
  if (!log_file_) {
    try {
      log_file_ = app->new_run_log_file(RUN_LOG_MODE_STARTUP);
    } catch (...) {
      log_file_ = std::filesystem::path();
    }
  }
  // Runs on the Tk thread from the window's own queue, so the window is there.
  sender.post([app, line, file = *log_file_] {
    app->queues().log_as_is(line);
    if (!file.empty()) app->write_run_log_as_is(file, line);
    // The page the program opens on says it too: the log pane is out of sight.
    if (VisualWorkspace* ws = app->pages().workspace()) ws->add_home_notice(line);
  });
}

void StartupNotices::add(const std::string& own_line) {
  std::lock_guard lock(mu_);
  if (sender_)
    post(*sender_, app_, own_line);
  else
    held_.push_back(own_line);
}

void StartupNotices::show_in(ProductImageApp& app) {
  std::lock_guard lock(mu_);
  sender_ = app.worker_sender();
  app_ = &app;
  for (const std::string& line : held_) post(*sender_, app_, line);
  held_.clear();
}

}  // namespace kestrune::entry
