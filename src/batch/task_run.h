#pragma once
// One image task of a batch, carried on its own thread from its inputs to the
// saved, recorded and previewed file.
//
// The one-submission rule meets the disk here. Before a byte of the request
// leaves, the task's entry in the batch file says it may have been sent; once
// the provider answers with something fetchable, the entry points at the
// recovery journal from which the result is fetched later without a new
// submission; the journal goes only after the image is saved under the
// task's fixed name, and the completion is recorded last.
//
// Threads: every function here runs on the task's own thread, many tasks at
// once, sharing the run's one image client (its request context is per
// thread). A task changes its own record only while holding the run's
// resume_lock, and reads other tasks' records only while holding it; the
// client is never called while resume_lock is held, because the checkpoint
// takes it from inside the client's call.
//
// The task's identity is its position in BatchRun::all_tasks, which is also
// its index in the batch file's task snapshot: the run writes the snapshot
// from all_tasks (with the output names) before the first task starts.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "core/json_text.h"

namespace kestrune {
class MultiProviderImageClient;
class RecordedImageClient;
}  // namespace kestrune

namespace kestrune::batch {

// ---- Before the first task -------------------------------------------------

// Fills pipeline_parents (pipeline id to the position of the task carrying it;
// a later task with the same id wins) and pipeline_events (one unset event per
// id), then sets at once the event of every front stage that is already
// complete or that this run does not submit. The run's thread calls it once,
// after start_records and before the first task; each task's thread sets its
// own event when it ends, whatever the outcome.
void link_pipeline_stages(BatchRun& run);

// ---- The task ---------------------------------------------------------------

// The whole task: its inputs, its one request through `client` (the run's
// one image client), the save under its output name and its records, then
// the preview cards through RunHost::add_preview. Returns the saved file's
// name. Raises on every failure: a failure of the request already settled by
// settle_generation_error, a failure after the image arrived with the task's
// `_failure_code` "E-SAVE". `task` is a position in run.all_tasks whose
// `out_path` and `png_out_path` the run has fixed.
std::string run_one(BatchRun& run, std::size_t task, MultiProviderImageClient& client);

// The reference images a task's request sends, for every task that is no
// transfer stage: a copy of its `refs`. With `print_transfer` set, exactly two
// different files (compared resolved) or "E-MOCKUP-INPUT：每项任务必须包含1张
// 产品底图和1张不同的印花素材"; in the manual ten-prompt mode with a single
// reference, no style reference and no optional references, only the first.
std::vector<std::filesystem::path> task_references(const GenerationTask& task, const ojson& settings);

// What the first half of a task hands to the second.
struct TaskInputs {
  std::vector<std::filesystem::path> refs;
  std::string request_size;  // "1024x1024" and the like
  // The run's settings with the task's own `size` and `image_ratio`; the only
  // settings the parameter instructions see.
  ojson task_settings = ojson::object();
  std::string prompt;  // empty for a table-runner task
  // The finished design of a table-runner task, which sends no request.
  std::optional<std::string> img_bytes;
};

// The first half: waits for the front stage, chooses the references, fixes
// the request size (and the calling thread's size on the client), builds the
// prompt or, for a table-runner task, the finished design, and writes the
// input check line once per task. Sends no image request; a failure here
// leaves the task unsubmitted.
TaskInputs prepare_task_inputs(BatchRun& run, std::size_t task, MultiProviderImageClient& client);

// The second half: the request (skipped for a table-runner design), the save,
// the history row, the removal of the request's journal (and, for a resumed
// task, of the journal its result was fetched through), the records under
// resume_lock and the preview cards. Returns the saved file's name.
std::string submit_and_save(BatchRun& run, std::size_t task, MultiProviderImageClient& client, TaskInputs inputs);

// ---- Submission records -----------------------------------------------------

// The task's recovery hook, which the client calls at each phase of its
// request: under resume_lock it marks the task attempted, sets its submission
// state ("unknown" at "attempted", else "accepted"), keeps `record` as its
// `_retrieval` when the phase is past "attempted" and the record is
// retrievable or its payload holds a result, and serializes this task's entry
// again. The batch file is rewritten durably at "attempted", and past it only
// for a record that is no reference to a journal: a journal keeps the reply
// itself, and the file takes the entry up at its next write. Raises whatever
// fails (the client then sends nothing when the phase is "attempted"); the
// previous file stays whole.
void checkpoint(BatchRun& run, std::size_t task, const std::string& phase, const ojson& record);

// Raises `error`, the failure of a generation call of `client` on this thread,
// in the class that tells the run how the task ends: unchanged when nothing
// was sent; ChargedSubmissionRetry (message: the error summary; cause:
// `error`) when it went out and no service task exists to fetch, outside the
// Midjourney family; unchanged for CompletedResultPending; otherwise
// SubmittedTaskError with the context's task id. Reads the thread's request
// context only; never returns.
[[noreturn]] void settle_generation_error(RecordedImageClient& client, const std::exception_ptr& error);

}  // namespace kestrune::batch
