/*
 * Drives one batch run from its request to its closing steps, and holds the helpers its phases use
 * for logging, progress and folder roots. run_generation builds the shared state, fills in missing
 * phases and the stop event, then prepares the batch. A preparation step that returns false skips
 * run_tasks, yet the closing phase still runs.
 */
#include "batch/batch_run.h"

#include <atomic>

#include "batch/resume_records.h"
#include "batch/run_phases.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "core/settings_values.h"
#include "records/client_messages.h"

namespace kestrune::batch {

BatchRun::BatchRun(std::shared_ptr<RunHost> host_in, RunRequest request, WorkflowSeams seams_in)
    : host(std::move(host_in)),
      seams(required(std::move(seams_in))),
      clock(request.clock ? std::move(request.clock) : Clock([] { return std::chrono::system_clock::now(); })),
      settings(request.settings.is_object() ? std::move(request.settings) : ojson::object()),
      stop_event(std::move(request.stop_event)),
      run_id(request.run_id),
      resume_existing(request.resume_existing),
      held_tasks(std::move(request.held_tasks)),
      carried_results(std::move(request.carried_results)) {}

bool BatchRun::should_stop() const { return stop_event && stop_event->is_set(); }

// Exceptions are swallowed so that a log that cannot be written does not end the run.
void BatchRun::run_log(std::string_view message) const {
  try {
    host->write_run_log(run_log_file, message);
  } catch (...) {
  }
}

void BatchRun::run_log_own(std::string_view own_line) const {
  try {
    host->write_run_log_own(run_log_file, own_line);
  } catch (...) {
  }
}

void BatchRun::log(std::string_view message) const { host->log(message); }

void BatchRun::end_early(std::string_view reason) const {
  run_log(reason);
  log(reason);
  host->ended_early(reason);
}

void BatchRun::write_resume_status(const ResumeHeld& held, std::string_view status, std::string_view last_name,
                                   StateFlush flush) {
  // Owning some lock is not enough: the witness must hold this run's own resume_lock.
  if (!held.owns_lock() || held.mutex() != &resume_lock) throw Error("写入任务进度前必须持有本批次的记录锁");
  if (auto active = host->active_resume_batch_id(); active && *active != batch_id) return;
  size_t done = 0;
  for (const auto& task : all_tasks) {
    const ojson* key = settings_value(task, "resume_key");
    // Tasks are counted, not keys: two tasks sharing a completed key add 2, and a completed key
    // that no task carries adds nothing.
    if (key && key->is_string() && valid_completed_keys.count(key->get<std::string>())) ++done;
  }
  atomic_write_bytes(resume_status_file, progress_text(status, all_tasks.size(), done, clock(), last_name), flush);
}

void BatchRun::records_write_failed(const std::exception_ptr& failure) const {
  // The exchange returns the old value, so when several threads fail at once only one sees false
  // and writes the line.
  if (records_refused.exchange(true)) return;
  run_log_own("本批任务记录无法写入输出文件夹，已发出任务的结果仍保留在待取回记录中：" + failure_text(failure));
}

std::vector<fs::path> BatchRun::output_roots() const {
  std::vector<fs::path> roots{output_dir};
  if (custom_batch_dir) roots.push_back(*custom_batch_dir);
  return roots;
}

std::vector<fs::path> BatchRun::reference_roots() const {
  std::vector<fs::path> roots{input_dir};
  if (const std::string reference_dir = setting_text_or_empty(settings, "reference_dir"); !reference_dir.empty())
    roots.push_back(fs::path(reference_dir));
  roots.push_back(output_dir);
  if (custom_batch_dir) roots.push_back(*custom_batch_dir);
  for (auto& folder : host->style_asset_folders())
    if (!folder.empty()) roots.push_back(std::move(folder));
  return roots;
}

void hand_back_run_controls(BatchRun& run) {
  // With run 3 ending while run 4 is active, this returns early, so the older run cannot clear the
  // newer one's pause flag or reset its buttons.
  if (run.run_id && *run.run_id != run.host->active_generation_run_id().load()) return;
  run.host->pause_flag().store(false);
  run.host->reset_run_controls(run.run_id);
}

namespace {

// Start-up, then either the resume path or the plan of a new batch, then the
// start of the records; false when the run ended early.
bool prepare_batch_run(BatchRun& run) {
  if (!start_up(run)) return false;
  if (run.resume_existing) {
    if (!resume_batch(run)) return false;
  } else {
    if (!plan_new_batch(run)) return false;
    create_batch_records(run);
  }
  return start_records(run);
}

}  // namespace

void run_generation(std::shared_ptr<RunHost> host, RunRequest request, WorkflowSeams seams, RunPhases phases) {
  const auto shared = std::make_shared<BatchRun>(std::move(host), std::move(request), std::move(seams));
  BatchRun& run = *shared;
  const RunPhases defaults = default_run_phases();
  // Each phase is filled in on its own, so a caller may replace just one and keep the defaults for
  // the rest.
  if (!phases.run_tasks) phases.run_tasks = defaults.run_tasks;
  if (!phases.on_failure) phases.on_failure = defaults.on_failure;
  if (!phases.closing) phases.closing = defaults.closing;

  if (!run.stop_event) {
    run.stop_event = std::make_shared<platform::StopEvent>();
    // should_stop reads only the event, so a stop already requested through the host's flag has to
    // be carried over here.
    if (run.host->stop_flag().load()) run.stop_event->set();
  }
  try {
    // Two levels are needed: the outer handler also catches what on_failure itself throws, which a
    // second catch clause on the inner try would not.
    try {
      if (prepare_batch_run(run)) phases.run_tasks(run);
    } catch (const std::exception&) {
      phases.on_failure(run, std::current_exception());
    }
  } catch (...) {
    // Not taken by the failure handler: the closing steps still run, then the
    // failure leaves the thread for the thread-exception hook.
    phases.closing(run);
    throw;
  }
  // Reached after a normal end, an early end or a handled failure. It stands outside the outer try
  // so that an exception from closing does not run closing twice.
  phases.closing(run);
}

}  // namespace kestrune::batch
