#pragma once
// One image-to-image batch run: the state that its phases, its worker threads
// and its records share for the life of the run, and the run's body.
//
// A run passes through its phases in this order, all on the run's own thread:
// start-up (stop test, run log, custom-name preparation, folders and
// parameters, resume folder and lock); the resume path of a continued batch
// or the task plan of a new one; the start of the batch's records with the
// choice of the tasks to submit and the early ends; then RunPhases::run_tasks
// (client set-up, output names, rounds, settlement and end status), with
// RunPhases::on_failure for an ordinary failure and RunPhases::closing on every
// way out.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/batch_file.h"
#include "batch/resume_lock.h"
#include "batch/resume_records.h"
#include "batch/round_state.h"
#include "batch/run_host.h"
#include "batch/workflow_seams.h"
#include "core/file_names.h"
#include "core/json_text.h"
#include "core/task_plan.h"
#include "platform/threads.h"

namespace kestrune {
class MultiProviderImageClient;
}  // namespace kestrune

namespace kestrune::batch {

namespace fs = std::filesystem;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RunRequest {
  // The settings that the run start collected, validated and saved; the run
  // works on its own copy.
  ojson settings = ojson::object();
  // The run's own stop event; the run makes one when none is given.
  std::shared_ptr<platform::StopEvent> stop_event;
  // The run's number, the window's active run id at start.
  std::optional<long long> run_id;
  // Continue the unfinished batch of the output folder.
  bool resume_existing = false;
  // A new batch: tasks of the folder's last batch that went out unconfirmed
  // and that the user chose not to send again. The new batch records them as
  // they were and does not submit them.
  std::vector<UnconfirmedTask> held_tasks;
  // A new batch: results the folder's last batch, cut short, saved for tasks
  // of this one, which the user chose not to make again. The new batch takes
  // them as its own completions.
  std::vector<SavedResult> carried_results;
  // Wall-clock time for the records (tests fix it).
  Clock clock;
};

// A resumed task that does not run: its stored references lead out of the
// folders the batch reads from.
struct RefusedTask {
  size_t position;  // in all_tasks
  std::string message;
};

class BatchRun;

struct RunPhases {
  // Everything after the start of the records: client set-up and output
  // names, the round, the settlement and the end status.
  std::function<void(BatchRun&)> run_tasks;
  // Takes an ordinary failure (a std::exception) of the run body.
  std::function<void(BatchRun&, const std::exception_ptr&)> on_failure;
  // Runs on every way out of the run body.
  std::function<void(BatchRun&)> closing;
};

// The phases of a real run (batch_run_phases with nothing replaced, see
// batch/run_engine.h): the set-up, the round, the settlement and the end
// status; the failure handler; the closing steps.
RunPhases default_run_phases();

// Gives the run controls back when the run is still the window's active run
// (or has no id): clears the pause flag and resets the buttons.
void hand_back_run_controls(BatchRun& run);

class BatchRun : public std::enable_shared_from_this<BatchRun> {
 public:
  BatchRun(std::shared_ptr<RunHost> host, RunRequest request, WorkflowSeams seams);
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  const std::shared_ptr<RunHost> host;
  const WorkflowSeams seams;
  const Clock clock;

  // ---- Start-up ----------------------------------------------------------
  ojson settings;  // the run's copy; a custom-name batch replaces its folders
  std::shared_ptr<platform::StopEvent> stop_event;
  const std::optional<long long> run_id;
  const bool resume_existing;
  const std::vector<UnconfirmedTask> held_tasks;
  const std::vector<SavedResult> carried_results;

  fs::path run_log_file;
  std::optional<std::vector<GenerationTask>> custom_tasks;
  std::optional<fs::path> custom_batch_dir;  // the custom-name batch folder
  fs::path input_dir;
  std::string storage_mode;
  fs::path output_dir;
  std::vector<std::string> prompts;
  long long max_refs = 1;
  bool explicit_reference_mode = false;
  bool optional_reference_mode = false;
  bool reference_mode = false;
  int concurrency = 20;
  std::string prompt_mode;
  fs::path resume_dir;
  fs::path resume_index_file;
  fs::path resume_status_file;
  // The lock of the batch file, the completions, the output registry and the
  // progress text, and of every change to a task record once tasks run (other
  // threads read the records only while holding it). Not recursive:
  // functions that need it held take the holder as a witness, and no image
  // client call is made while it is held.
  ResumeLock resume_lock;
  using ResumeHeld = std::unique_lock<ResumeLock>;

  // ---- The batch's tasks and records -------------------------------------
  // The batch's tasks in plan order. A task's identity is its position here;
  // the list never grows or shrinks once the records are started. A resumed
  // file may hold entries the reader dropped, so its snapshot matches these
  // positions only after it is rewritten from this list, which happens before
  // the first submission.
  std::vector<GenerationTask> all_tasks;
  std::optional<fs::path> fixed_reference;
  std::string batch_id;
  std::optional<fs::path> batch_output_dir;
  std::optional<BatchFile> resume_data;  // the batch file, with its path
  std::unordered_set<std::string> valid_completed_keys;
  // Positions of the tasks this run submits, in plan order.
  std::vector<size_t> tasks;
  std::vector<RefusedTask> refused_tasks;
  size_t resumed_count = 0;
  size_t unresolved_submissions = 0;

  // ---- Values the task threads share (fixed before the first task) --------
  // Pipeline id to the position of the front stage carrying it, and to the
  // event set once that front stage has ended (see link_pipeline_stages).
  std::unordered_map<std::string, size_t> pipeline_parents;
  std::unordered_map<std::string, std::shared_ptr<platform::StopEvent>> pipeline_events;
  // The product-ratio recognition of the run; none: every task that asks for
  // an automatic ratio fails with the recognition's own sentence.
  std::shared_ptr<ProductRatioResolver> ratio_resolver;
  // Halves of table-runner designs, shared by the run's table-runner tasks.
  const std::shared_ptr<RunnerHalfCache> runner_half_cache = std::make_shared<RunnerHalfCache>();
  // Task keys whose input check line is written; guarded by its own lock.
  std::mutex request_audit_lock;
  std::unordered_set<std::string> request_audit_logged;
  // The run's one image client, shared by every task thread (each with its
  // own request context).
  std::shared_ptr<MultiProviderImageClient> client;
  // The body of a task on its thread; run_one with the run's client unless a
  // test puts in its own.
  std::function<std::string(BatchRun&, size_t)> task_body;
  RunTiming timing;
  // Seconds to wait after each submission.
  double delay = 0;
  std::string selected_format = "jpg";
  std::string background_mode = "正常";
  std::string out_ext;  // of the output names
  // The names this run planned, held against every live run of the process
  // until the run has ended.
  OutputReservations::Lease output_names;

  // ---- Progress and the end of the run (the run's thread only) -------------
  std::optional<size_t> total_tasks;  // assigned by the set-up
  size_t done = 0;                    // tasks counted for the progress bar
  std::unordered_set<size_t> terminal_tasks;
  // The sources leased for the run; assigned last in the set-up, so a run
  // that never got this far has nothing to release or collect.
  std::optional<std::set<std::string>> source_claim;

  // ---- The round (the run's thread only, apart from the queue) -------------
  // In submission order and in order of entry.
  std::vector<InFlightTask> active_tasks;
  std::vector<InFlightTask> background_tasks;
  std::shared_ptr<ResultQueue> result_queue;  // made when the round begins
  std::unordered_set<size_t> announced_tasks;
  size_t started_threads = 0;  // task threads started: each reports once
  mutable std::atomic<bool> records_refused{false};

  // True exactly when the run's own stop event is set; any thread.
  bool should_stop() const;
  // One line of this run's log file; never fails.
  void run_log(std::string_view message) const;
  // One of the run's own lines (RunHost::write_run_log_own).
  void run_log_own(std::string_view own_line) const;
  // One line of the window log.
  void log(std::string_view message) const;
  // A run that ends before submitting anything: the reason goes to the run
  // log, the window log and the window's status line.
  void end_early(std::string_view reason) const;

  ResumeHeld hold_resume_lock() { return ResumeHeld(resume_lock); }
  // Rewrites the progress text with `status` (and `last_name` as the last
  // finished file when not empty), while the window's active batch is this
  // one or the window has none, flushed as `flush` says. The caller holds
  // resume_lock. A write error reaches the caller.
  void write_resume_status(const ResumeHeld& held, std::string_view status, std::string_view last_name = "",
                           StateFlush flush = StateFlush::durable);
  // A write of the run's records that the output folder refused (read-only,
  // full): the run goes on, since every paid reply is kept in its journal,
  // and the run log says so once, naming the reason.
  void records_write_failed(const std::exception_ptr& failure) const;

  // Folders that output places read back from the records must lie in: the
  // output folder and the custom-name batch folder.
  std::vector<fs::path> output_roots() const;
  // Folders that stored references may come from: the input folder, the
  // reference folder, the output folder (with its collection folders), the
  // custom-name batch folder and the host's style asset folders.
  std::vector<fs::path> reference_roots() const;
};

// The body of a batch run's thread; returns when the run has ended. The run
// state is shared (shared_from_this) with whatever its phases start. An
// ordinary failure of the body goes to `phases.on_failure`; only a failure of
// the handler itself, or one that is no std::exception, leaves the thread,
// after the closing steps. A run is built only with every workflow function
// (std::invalid_argument before anything is read or written).
void run_generation(std::shared_ptr<RunHost> host, RunRequest request, WorkflowSeams seams,
                    RunPhases phases = default_run_phases());

}  // namespace kestrune::batch
