// The end of a run on the window: the status line the task page shows and
// the folder of the photos the run could not finish (the page's link opens
// it), and the start of the next run, which shows only its own results.
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/main_run_host.h"
#include "records/paid_requests.h"
#include "records/run_outcome.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {

void ProductImageApp::show_run_end(long long run_id, const RunOutcome& outcome) {
  if (run_id != active_generation_run_id.load()) return;
  run_end_status = kestrune::run_end_status(outcome);
  run_unfinished_folder = outcome.unfinished_folder;
  run_end_owed = false;
  // Every task thread of the run has put its result: nothing of it waits in
  // the background any more, whatever steps of the counter are still on
  // their way to the window.
  queues_.change_background_waiting(-queues_.background_waiting_count());
  // Only on the page that began the run; another task's page keeps its own.
  VisualWorkspace* ws = pages().workspace();
  if (!ws || ws->task_page_shows(run_origin)) variables().set(workspace::TASK_STATUS_VAR, run_end_status);
  // The page's bar and its link to the unfinished photos follow the end at
  // once: the periodic refresh may have run between the run's last word and
  // this one, and would show a full bar without the link until its next tick.
  if (ws) ws->refresh_now();
}

void ProductImageApp::show_run_not_started(std::string reason) {
  run_end_status = reason.empty() ? std::string(RUN_NOT_STARTED_STATUS) : std::move(reason);
  run_unfinished_folder.reset();
  run_end_owed = false;
  variables().set(workspace::TASK_STATUS_VAR, run_end_status);
  if (VisualWorkspace* ws = pages().workspace()) ws->refresh_now();
}

void ProductImageApp::show_run_thread_end(long long run_id) {
  if (shown_run_thread_end < run_id) shown_run_thread_end = run_id;
  // A thread that ended without an end of its own (a refusal inside it, a
  // failure that a box told): the status gives that box's words, never the
  // success sentence of a run that made nothing.
  if (!run_end_owed || run_id != run_link_owner_.link->latest_worker_run()) return;
  show_run_not_started(run_last_message);
}

WorkspaceApp::RunView ProductImageApp::workspace_run_view() {
  const auto stop = generation_stop_event;
  // A thread that is gone while its end is still in the mailbox counts as
  // running: the page shows the end when it arrives, not a guess before.
  // So does a start waiting for the configuration sync, which no stop ends.
  const bool alive =
      worker_alive.load() || !run_link_owner_.link->thread_end_shown() || config_preflight_running;
  const bool stopping = stop && stop->is_set() && !config_preflight_running;
  return {alive,
          stopping,
          pause_flag.load(),
          queues_.background_waiting_count(),
          run_end_status,
          run_unfinished_folder ? run_unfinished_folder->string() : std::string(),
          run_origin,
          close_waiting ? std::optional<std::size_t>(paid_requests::on_wire()) : std::nullopt,
          stopping && alive ? std::optional<std::size_t>(paid_requests::on_wire()) : std::nullopt};
}

void ProductImageApp::show_new_run() {
  run_origin = std::exchange(next_run_origin, std::string());
  run_end_status.clear();
  run_unfinished_folder.reset();
  run_end_owed = true;
  run_last_message.clear();
  clear_main_previews();
}

}  // namespace kestrune
