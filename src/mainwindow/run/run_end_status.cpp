// The end of a run on the window: the status line the task page shows and
// the folder of the photos the run could not finish (the page's link opens
// it), and the start of the next run, which shows only its own results.
#include "mainwindow/product_image_app.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {

void ProductImageApp::show_run_end(long long run_id, const RunOutcome& outcome) {
  if (run_id != active_generation_run_id.load()) return;
  run_end_status = kestrune::run_end_status(outcome);
  run_unfinished_folder = outcome.unfinished_folder;
  variables().set(workspace::TASK_STATUS_VAR, run_end_status);
  // The page's bar and its link to the unfinished photos follow the end at
  // once: the periodic refresh may have run between the run's last word and
  // this one, and would show a full bar without the link until its next tick.
  if (workspace) workspace->refresh_now();
}

void ProductImageApp::show_new_run() {
  run_end_status.clear();
  run_unfinished_folder.reset();
  clear_main_previews();
}

}  // namespace kestrune
