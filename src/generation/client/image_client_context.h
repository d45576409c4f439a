#pragma once
// The request context: the record of the one task that a worker thread is
// doing on an image client, kept per thread by the client. It holds what the
// caller asked for (size, label, history id, result destination, input
// options), the route values the client chose for the request, and how far
// the submission has got.
//
// The one-submission rule lives here: `attempted`, `task_id` and
// `terminal_response` tell every layer of the client that a request of the
// current task may already have reached the provider, so that none of them
// sends another. A request is marked "unknown" just before it leaves, and the
// mark is taken back only for a failure that proves nothing left the machine.
//
// Only its own thread reads and writes a record, so it needs no lock.
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "records/image_request.h"

namespace kestrune {

// Submission states.
inline constexpr std::string_view SUBMISSION_NOT_SENT = "not_sent";  // nothing of the task left the machine
inline constexpr std::string_view SUBMISSION_UNKNOWN = "unknown";    // sent (or leaving), fate open
inline constexpr std::string_view SUBMISSION_ACCEPTED = "accepted";  // the provider answered

// The diagnostic stage of a submission on its way.
inline constexpr std::string_view SUBMITTING_STAGE = "提交生成、等待响应";

// What a reply to a submission means for the task.
enum class ReplyOutcome {
  task_created,     // the reply names a service task: accepted, whatever its status
  synchronous,      // a synchronous Midjourney reply: accepted, whatever its status
  gateway_failure,  // 502 or 504 without a task id: still "unknown", a new submission may be charged
  answered,         // any other reply that is no final refusal: accepted
  final_refusal,    // accepted, and the provider will not make this image: terminal
};

// The outcome of a reply with `status`, its parsed body (an empty object when
// it was not JSON) and the task id found in it or its headers. Without a task
// id, a final refusal is a status from 300 to 499 other than 404, 405 and 415,
// or an object body whose `error` is truthy.
ReplyOutcome classify_reply(int status, const ojson& body, std::string_view task_id, bool mj_sync);

// The message of a final refusal: "图片提交被拒绝 HTTP-<status>" from 400 on,
// "图片服务拒绝生成" below.
std::string final_refusal_message(int status);

struct ImageRequestContext : RequestContext {
  // ---- Submission: reset_submission sets these (and task_id,
  // chargeable_retry, last_checkpoint, mj_sync, rozuza_task_id, mj_task_id,
  // mj_requested_at of RequestContext) --------------------------------------
  std::string submission_state{SUBMISSION_NOT_SENT};
  bool terminal_response = false;  // the provider finally refused the task
  bool attempted = false;          // a request of this generation call has been sent
  // The last generation status polling wrote to the task history.
  std::optional<std::string> history_status;
  std::string diagnostic_error;  // error code of a reply of 400 or above
  // Every image of a multi-image (Midjourney) result.
  std::optional<std::vector<std::string>> result_images;
  std::map<std::string, std::string> downloaded_results;  // result address to image bytes
  std::vector<std::filesystem::path> result_image_paths;  // extra files written for the result

  // ---- Request: the client writes these during a call (with protocol,
  // base_url, credential_key and diagnostic_stage of RequestContext) ---------
  std::string generation_url;  // emptied again when the route call ends
  std::string model;           // the request model, trimmed, lower case

  // ---- Caller fields, set before a generation call (with task_label,
  // history_id, entry_label, recovery, checkpoint and result_ticket) --------
  std::optional<std::string> size;  // unset: the client's size
  bool custom_name = false;
  bool print_transfer = false;

  // Fresh submission fields; request and caller fields stay.
  void reset_submission();

  // Whether the current task must not send another request: a request was
  // sent, the provider finally refused, or a task id is known.
  bool submission_used() const;

  // Marks the request as leaving: attempted, "unknown", no chargeable retry yet,
  // stage SUBMITTING_STAGE.
  void begin_send();
  // After the send failed: back to `previous` when the failure proves nothing
  // left the machine (`attempted` stays), and the journal its "attempted"
  // checkpoint wrote is removed, since no result can exist to fetch; a
  // connection failure or a time-out sets `chargeable_retry`; anything else
  // leaves "unknown" with its journal kept.
  void send_failed(const std::exception_ptr& failure, std::string_view previous);
  // After a reply arrived.
  void record_reply(ReplyOutcome outcome, std::string_view task_id = {});
};

}  // namespace kestrune
