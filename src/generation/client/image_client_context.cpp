/*
 * Sorts a provider's reply into an outcome and moves a task's submission state accordingly. A task
 * starts with reset_submission(), calls begin_send() before the request leaves, then send_failed()
 * or record_reply(). Until one of these settles it, the state stays unknown, because the provider
 * may already be working.
 */
#include "generation/client/image_client_context.h"

#include "core/json_truth.h"
#include "net/errors.h"
#include "records/generation_outcome.h"

namespace kestrune {

// The order decides: a 502 that carries a task id is a created task, not a gateway failure.
ReplyOutcome classify_reply(int status, const ojson& body, std::string_view task_id, bool mj_sync) {
  if (mj_sync) return ReplyOutcome::synchronous;
  if (!task_id.empty()) return ReplyOutcome::task_created;
  if (status == 502 || status == 504) return ReplyOutcome::gateway_failure;
  // A 400 is a refusal and a 404 is not, unless its body has a truthy "error"; a 200 with such a
  // member is refused too.
  const bool refused_status = status >= 300 && status < 500 && status != 404 && status != 405 && status != 415;
  bool error_member = false;
  if (body.is_object()) {
    auto it = body.find("error");
    error_member = it != body.end() && json_truthy(*it);
  }
  return refused_status || error_member ? ReplyOutcome::final_refusal : ReplyOutcome::answered;
}

std::string final_refusal_message(int status) {
  if (status >= 400) return "图片提交被拒绝 HTTP-" + std::to_string(status);
  return "图片服务拒绝生成";
}

// Size, model, base address, task label and result ticket are left alone.
void ImageRequestContext::reset_submission() {
  submission_state = std::string(SUBMISSION_NOT_SENT);
  task_id.clear();
  chargeable_retry = false;
  terminal_response = false;
  attempted = false;
  history_status.reset();
  diagnostic_error.clear();
  result_images.reset();
  downloaded_results.clear();
  result_image_paths.clear();
  last_checkpoint.reset();
  mj_sync = false;
  rozuza_task_id.clear();
  mj_task_id.clear();
  mj_requested_at.clear();
}

bool ImageRequestContext::submission_used() const { return attempted || terminal_response || !task_id.empty(); }

void ImageRequestContext::begin_send() {
  attempted = true;
  submission_state = std::string(SUBMISSION_UNKNOWN);
  chargeable_retry = false;
  diagnostic_stage = std::string(SUBMITTING_STAGE);
}

// Only a send known not to have left restores the earlier state and completes the ticket.
// attempted stays true either way, so submission_used() still holds.
void ImageRequestContext::send_failed(const std::exception_ptr& failure, std::string_view previous) {
  if (submission_not_sent(failure)) {
    submission_state = std::string(previous);
    if (result_ticket) result_ticket->complete();
  } else if (net::is_connection_or_timeout(failure)) {
    chargeable_retry = true;
  }
}

void ImageRequestContext::record_reply(ReplyOutcome outcome, std::string_view id) {
  switch (outcome) {
    case ReplyOutcome::task_created:
      task_id = std::string(id);
      submission_state = std::string(SUBMISSION_ACCEPTED);
      return;
    case ReplyOutcome::synchronous:
      submission_state = std::string(SUBMISSION_ACCEPTED);
      return;
    // The state stays unknown, since a gateway error does not show whether the provider took the
    // request.
    case ReplyOutcome::gateway_failure:
      chargeable_retry = true;
      return;
    case ReplyOutcome::answered:
      submission_state = std::string(SUBMISSION_ACCEPTED);
      terminal_response = false;
      return;
    case ReplyOutcome::final_refusal:
      submission_state = std::string(SUBMISSION_ACCEPTED);
      terminal_response = true;
      return;
  }
}

}  // namespace kestrune
