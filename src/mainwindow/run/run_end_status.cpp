// The end of a run on the window: the status line the task page shows and
// the folder of the photos the run could not finish (the page's link opens
// it), and the start of the next run, which shows only its own results.
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/run_control.h"
#include "records/paid_requests.h"
#include "records/run_outcome.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {

void RunControl::show_run_end(long long run_id, const RunOutcome& outcome) {
  if (run_id != active_generation_run_id_.load()) return;
  run_end_status_ = kestrune::run_end_status(outcome);
  run_unfinished_folder_ = outcome.unfinished_folder;
  run_end_owed_ = false;
  // Every task thread of the run has put its result: nothing of it waits in
  // the background any more, whatever steps of the counter are still on
  // their way to the window.
  WindowQueues& queues = app_.queues();
  queues.change_background_waiting(-queues.background_waiting_count());
  // Only on the page that began the run; another task's page keeps its own.
  VisualWorkspace* ws = app_.pages().workspace();
  if (!ws || ws->task_page_shows(run_origin_))
    app_.variables().set(workspace::TASK_STATUS_VAR, run_end_status_);
  // The page's bar and its link to the unfinished photos follow the end at
  // once: the periodic refresh may have run between the run's last word and
  // this one, and would show a full bar without the link until its next tick.
  if (ws) ws->refresh_now();
}

void RunControl::show_run_not_started(std::string reason) {
  run_end_status_ = reason.empty() ? std::string(RUN_NOT_STARTED_STATUS) : std::move(reason);
  run_unfinished_folder_.reset();
  run_end_owed_ = false;
  app_.variables().set(workspace::TASK_STATUS_VAR, run_end_status_);
  if (VisualWorkspace* ws = app_.pages().workspace()) ws->refresh_now();
}

void RunControl::show_run_thread_end(long long run_id) {
  if (shown_run_thread_end_ < run_id) shown_run_thread_end_ = run_id;
  // A thread that ended without an end of its own (a refusal inside it, a
  // failure that a box told): the status gives that box's words, never the
  // success sentence of a run that made nothing.
  if (!run_end_owed_ || run_id != run_link_->latest_worker_run()) return;
  show_run_not_started(run_last_message_);
}

WorkspaceApp::RunView ProductImageApp::workspace_run_view() {
  const RunControl& run = *run_control_;
  const auto stop = run.stop_event();
  // A thread that is gone while its end is still in the mailbox counts as
  // running: the page shows the end when it arrives, not a guess before.
  // So does a start waiting for the configuration sync, which no stop ends.
  const bool alive = run.worker_alive() || !main_run_link()->thread_end_shown() || run.config_sync_running();
  const bool stopping = stop && stop->is_set() && !run.config_sync_running();
  return {alive,
          stopping,
          run.paused(),
          queues_.background_waiting_count(),
          run.run_end_status(),
          run.run_unfinished_folder() ? run.run_unfinished_folder()->string() : std::string(),
          run.run_origin(),
          run.close_waiting() ? std::optional<std::size_t>(paid_requests::on_wire()) : std::nullopt,
          stopping && alive ? std::optional<std::size_t>(paid_requests::on_wire()) : std::nullopt};
}

bool ProductImageApp::generation_worker_alive() { return run_control_->worker_alive(); }

void ProductImageApp::set_next_run_origin(const std::string& origin) { run_control_->set_next_run_origin(origin); }

void RunControl::show_new_run() {
  run_origin_ = std::exchange(next_run_origin_, std::string());
  run_end_status_.clear();
  run_unfinished_folder_.reset();
  run_end_owed_ = true;
  run_last_message_.clear();
  app_.results_previews().clear();
}

}  // namespace kestrune
