#pragma once
// The batch run from its records to its end: the set-up of the run's client
// and output names, the round with its task threads, the settlement of every
// result, the end status, the failure handler and the closing steps.
//
// Threads: everything here runs on the run's own thread except task_worker
// and execute_task, which run on the task threads. A task thread shares with
// the run's thread only the result queue, the stop event, the window's pause
// flag and the task records under resume_lock; the in-flight entries, the
// announced tasks and the progress counters belong to the run's thread.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "batch/batch_run.h"

namespace kestrune::batch {

// What a test may put in place of the real thing. Everything left unset is
// the product's own behaviour.
struct RunEngine {
  // The clock and waits of the round and of the task threads.
  RunTiming timing;
  // Called with the run's client once it is built, before any task thread
  // starts (tests set its clock and pauses here).
  std::function<void(MultiProviderImageClient&)> prepare_client;
  // The body of a task in place of run_one with the run's client.
  std::function<std::string(BatchRun&, std::size_t)> task_body;
};

// The phases of a run: run_tasks does the set-up, the round, the settlement
// and the end status; on_failure is the run's failure handler; closing the
// closing steps.
RunPhases batch_run_phases(RunEngine engine = {});

// A started run as the main window sees it.
class BatchRunHandle {
 public:
  BatchRunHandle() = default;
  // True until the run's thread has finished its closing steps.
  bool alive() const { return alive_ && alive_->load(); }

 private:
  friend BatchRunHandle start_batch_run(std::shared_ptr<RunHost>, RunRequest, WorkflowSeams);
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Starts the image-to-image batch run on a daemon thread of its own and
// returns at once: what the window's Start does once its checks passed and
// its run state (flags, run id, stop event, buttons) is set. A failure that
// the run's failure handler does not take reaches the thread-exception hook.
// Seams missing a function are refused here, on the caller's thread
// (std::invalid_argument), and no thread starts.
BatchRunHandle start_batch_run(std::shared_ptr<RunHost> host, RunRequest request, WorkflowSeams seams);

// ---- The phases' steps, each on the run's thread unless said ---------------

// Opening lines, progress, the client, the format, the ratio resolver, the
// pipelines, the output names, the snapshot write and the source claim.
void set_up_run(BatchRun& run, const RunEngine& engine);
// Fixes `out_path` and `png_out_path` of every task this run submits (a
// resumed task keeps both stored paths), each name free on disk and among the
// live reservations of the process, and reserves them for the run.
void fix_output_paths(BatchRun& run);

// Counts a task once as finished for this run and moves the progress bar.
void mark_task_terminal(BatchRun& run, std::size_t task);

// Stores the task's in-flight entry, writes its submission lines and starts
// its thread.
void submit_one(BatchRun& run, std::size_t task);
// The body of a task thread: puts exactly one result item on the run's queue,
// whatever happens, then releases the pipeline stages that wait for the task.
void task_worker(const std::shared_ptr<BatchRun>& run, std::size_t task) noexcept;
// On the task's thread: holds the task while the window is paused, refuses it
// once the run is stopped ("任务已停止"), else runs its body.
std::string execute_task(BatchRun& run, std::size_t task);

// The round: submits the run's tasks in order with at most `concurrency` in
// flight, honours pause and stop, moves long waits to background waiting and
// hands every result to settle_result. Returns when every submitted task has
// reported; does nothing when the run is already stopped.
void run_round(BatchRun& run);
// The settlement of one result item.
void settle_result(BatchRun& run, const ResultItem& item, bool was_background);
// The end status of the progress text and the run log.
void write_end_status(BatchRun& run);

// The failure handler and the closing steps.
void handle_run_failure(BatchRun& run, const std::exception_ptr& failure);
void close_run(BatchRun& run);

}  // namespace kestrune::batch
