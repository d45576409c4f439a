// The main window as the host of its runs.
#include "mainwindow/run/main_run_host.h"

#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {

namespace names = window_names;

// Called as a run's thread ends. Only the latest run counts: with worker_run at 8, the end of 7
// changes nothing. The worker mark falls at once, while the page hears of it through the mailbox.
void MainRunLink::run_ended(long long ended) {
  std::lock_guard lock(mutex);
  if (!app || worker_run != ended) return;
  app->run_control().set_worker_alive(false);
  // The run's last words (its end status, its unfinished folder) went
  // through this mailbox before; the page may count the run as over only
  // once they are shown, or it would show the success sentence between.
  app->worker_sender()([app = app, ended] { app->run_control().show_run_thread_end(ended); });
}

// Number and mark change under one lock, so an ending thread never sees the new number with the
// old mark.
void MainRunLink::worker_started(long long started) {
  std::lock_guard lock(mutex);
  worker_run = started;
  if (app) app->run_control().set_worker_alive(true);
}

long long MainRunLink::latest_worker_run() {
  std::lock_guard lock(mutex);
  return worker_run;
}

// Once the window is gone this is true, as no end is left to be shown and a waiting caller would
// wait forever.
bool MainRunLink::thread_end_shown() {
  std::lock_guard lock(mutex);
  return !app || app->run_control().run_thread_end_shown(worker_run);
}

// Waits for a host call that holds the mutex, then later calls find no window. The link itself
// lives on as long as some run thread shares it.
void MainRunLink::cut() {
  std::lock_guard lock(mutex);
  app = nullptr;
}

MainRunHost::MainRunHost(std::shared_ptr<MainRunLink> link, batch::WorkspaceAttributes attributes,
                         std::vector<std::filesystem::path> style_folders)
    : link_(std::move(link)), attributes_(std::move(attributes)), style_folders_(std::move(style_folders)) {}

void MainRunHost::log(std::string_view text) {
  std::lock_guard lock(link_->mutex);
  if (link_->app) link_->app->log(text);
}

void MainRunHost::log_status(std::string_view own_line) {
  std::lock_guard lock(link_->mutex);
  if (link_->app) link_->app->queues().log_status(own_line);
}

// A path has to be returned, so unlike the other log calls this one cannot pass silently over a
// closed window and throws.
std::filesystem::path MainRunHost::new_run_log(std::string_view mode) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) throw Error("主窗口已关闭。");
  return link_->app->new_run_log_file(mode);
}

void MainRunHost::write_run_log(const std::filesystem::path& path, std::string_view text) {
  std::lock_guard lock(link_->mutex);
  if (link_->app) link_->app->write_run_log(path, text);
}

void MainRunHost::write_run_log_own(const std::filesystem::path& path, std::string_view own_line) {
  std::lock_guard lock(link_->mutex);
  if (link_->app) link_->app->write_run_log_own(path, own_line);
}

void MainRunHost::background_delta(int delta) {
  std::lock_guard lock(link_->mutex);
  if (link_->app) link_->app->queues().post_counter("bgdelta", delta);
}

// An absent maximum or value leaves that option of the bar as it is. The widget is looked up in
// the posted action, since it belongs to the Tk thread.
void MainRunHost::progress(std::optional<long long> maximum, std::optional<long long> value) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) return;
  link_->app->worker_sender()([app = link_->app, maximum, value] {
    const auto bar = app->widget(names::PROGRESS);
    if (!bar) return;
    if (maximum) app->tk().eval({*bar, "configure", "-maximum", std::to_string(*maximum)});
    if (value) app->tk().eval({*bar, "configure", "-value", std::to_string(*value)});
  });
}

void MainRunHost::add_preview(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(link_->mutex);
    if (!link_->app) return;
    // The hook is copied under the lock and called after it is released. The mutex is not
    // recursive: a hook that came back through the link would otherwise block on itself, and a
    // slow one would hold up every other host call.
    hook = link_->app->results_previews().hook();
  }
  hook(path);
}

// Posts the box and returns, so the run does not wait for the seller. Title and text are copied
// because the views may be gone by the time the action runs.
void MainRunHost::message_box(batch::MessageKind kind, std::string_view title, std::string_view text) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) return;
  link_->app->worker_sender()(
      [app = link_->app, kind, title = std::string(title), text = std::string(text)] {
        // Before the box, which waits for the seller: a run that stops
        // with it has this as its reason.
        app->run_control().note_run_message(title + "：" + text);
        switch (kind) {
          case batch::MessageKind::info:
            app->dialogs().info(title, text);
            break;
          case batch::MessageKind::warning:
            app->dialogs().warning(title, text);
            break;
          case batch::MessageKind::error:
            app->dialogs().error(title, text);
            break;
        }
      });
}

void MainRunHost::show_output_dir(const std::string& folder) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) return;
  link_->app->worker_sender()(
      [app = link_->app, folder] {
        // Another task's page shown meanwhile keeps its own output folder.
        VisualWorkspace* ws = app->pages().workspace();
        if (!ws || ws->task_page_shows(app->run_control().run_origin()))
          app->variables().set(names::OUTPUT_DIR_VAR, folder);
      });
}

void MainRunHost::reset_run_controls(std::optional<long long> run_id) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) return;
  link_->app->worker_sender()([app = link_->app, run_id] {
    // Compared when the action runs, not when it is posted: a run started in between keeps its
    // buttons. Without a number the bar is reset in any case.
    if (run_id && *run_id != app->run_control().active_run_id()) return;
    app->show_run_bar_idle();
  });
}

void MainRunHost::ended_early(std::string_view reason) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) return;
  // The reason is the run's end status: the task page's refresh shows it in
  // place of "生成任务已结束" once the run's thread is gone.
  link_->app->worker_sender()(
      [app = link_->app, reason = std::string(reason)] { app->run_control().show_run_not_started(reason); });
}

void MainRunHost::run_ended(std::optional<long long> run_id, const RunOutcome& outcome) {
  std::lock_guard lock(link_->mutex);
  if (!link_->app) return;
  link_->app->worker_sender()([app = link_->app, run_id, outcome] {
    RunControl& run = app->run_control();
    // Without a number the end is credited to whichever run is active when the action runs.
    run.show_run_end(run_id.value_or(run.active_run_id()), outcome);
  });
}

// With the window gone this is the link's own flag, which starts as true, so a run that asks again
// learns that it should stop. The window's flag is a RunControl member; the RunState made here
// only refers to it.
std::atomic<bool>& MainRunHost::stop_flag() {
  std::lock_guard lock(link_->mutex);
  return link_->app ? link_->app->run_control().run_state().stop_flag : link_->stop_flag;
}

// The link's own flag starts as false, so a closed window does not leave a run waiting in a pause.
std::atomic<bool>& MainRunHost::pause_flag() {
  std::lock_guard lock(link_->mutex);
  return link_->app ? link_->app->run_control().run_state().pause_flag : link_->pause_flag;
}

std::atomic<long long>& MainRunHost::active_generation_run_id() {
  std::lock_guard lock(link_->mutex);
  return link_->app ? link_->app->run_control().run_state().active_generation_run_id : link_->run_id;
}

std::optional<std::string> MainRunHost::active_resume_batch_id() const {
  std::lock_guard lock(link_->mutex);
  return link_->app ? link_->app->run_control().active_resume_batch_id() : std::nullopt;
}

// Dropped once the window is gone; the getter above then answers with nothing.
void MainRunHost::set_active_resume_batch_id(std::string batch_id) {
  std::lock_guard lock(link_->mutex);
  if (link_->app) link_->app->run_control().set_active_resume_batch_id(std::move(batch_id));
}

}  // namespace kestrune
