// What a task's request leaves in the batch's records: the checkpoint the
// client calls at each phase, and the class a failed request is raised in.
#include "core/error.h"
#include "core/json_truth.h"
#include "core/task_snapshot.h"
#include "batch/task_run.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "records/image_request.h"
#include "records/result_recovery.h"

namespace kestrune::batch {

namespace {

bool member_truthy(const ojson& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && json_truthy(*it);
}

const ojson& member_or_null(const ojson& record, std::string_view key) {
  static const ojson null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

}  // namespace

void checkpoint(BatchRun& run, std::size_t position, const std::string& phase, const ojson& record) {
  BatchRun::ResumeHeld held = run.hold_resume_lock();
  if (!run.resume_data) throw Error("本批次的任务记录尚未建立，不能提交任务。");
  GenerationTask& task = run.all_tasks.at(position);
  const bool attempted = phase == "attempted";
  task["_attempted_once"] = true;
  task["_submission_state"] = attempted ? "unknown" : "accepted";
  // The journal's own `retrievable` stands for the reply test when the record
  // is a reference to it; a record without a journal carries the reply.
  if (!attempted && (member_truthy(record, "retrievable") || has_result(member_or_null(record, "payload"))))
    task["_retrieval"] = record;
  run.resume_data->set_task(position, serialize_generation_tasks({task}).at(0));
  // Past the send, a reply that has its journal is kept there, durably before
  // anything relies on it, and a resume takes the journal up by the task's
  // output: the batch file learns of the reply with its next write, which
  // saves a rewrite of the whole file at every phase.
  if (!attempted && member_or_null(record, "recovery_file").is_string()) return;
  try {
    run.resume_data->write();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // Past the send the reply is kept in its journal: the task goes on to
    // save its result, which names the folder's refusal itself.
    if (!attempted) {
      run.records_write_failed(failure);
      return;
    }
    // Not marked as possibly sent, so it is not sent.
    task["_submission_state"] = "not_sent";
    throw_not_submitted("任务记录无法写入，未发送：" + failure_text(failure), failure);
  }
}

void settle_generation_error(RecordedImageClient& client, const std::exception_ptr& error) {
  if (client.submission_state() == "not_sent") std::rethrow_exception(error);
  const RequestContext& context = client.request_context();
  if (chargeable_submission_retry(submission_context(context, client.model_family()))) {
    ErrorOptions options;
    options.cause = error;
    throw ChargedSubmissionRetry(error_summary(error), std::move(options));
  }
  try {
    std::rethrow_exception(error);
  } catch (const CompletedResultPending&) {
    throw;
  } catch (...) {
  }
  ErrorOptions options;
  options.cause = error;
  throw SubmittedTaskError(error_summary(error), std::move(options), context.task_id);
}

}  // namespace kestrune::batch
