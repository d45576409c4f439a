#pragma once
// Submission accounting shared by every generation path: the short error code
// a failure gets, its one-line summary, and what a failed image submission
// means for the job (never sent, may be tried again as a new attempt, or must
// never be sent again).
//
// Every function here keeps no state and may run on any thread.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrune {

// Short upper-case code of a failure: "E-..." , "HTTP-" and a status, or
// "NET-" and digits. Reads the message of the failure and of each failure it
// was raised from (cause, else context), once each. Never empty, never throws.
std::string error_code(const std::exception_ptr& failure) noexcept;
std::string error_code(std::string_view text) noexcept;
std::string error_code(std::nullopt_t) noexcept;  // nothing at all: "E-GENERATION"

// The code of a task whose request may have reached the provider but whose
// outcome is not known (the run ended first): it must not be sent again, or
// the seller pays twice.
inline constexpr std::string_view UNCONFIRMED_SUBMISSION_CODE = "E-SUBMIT-UNCONFIRMED";
inline constexpr std::string_view UNCONFIRMED_SUBMISSION_TEXT = "已提交，结果待确认，请勿重复提交";

// The code of a task whose request never left the machine.
inline constexpr std::string_view NOT_SUBMITTED_CODE = "E-NOT-SUBMITTED";
inline constexpr std::string_view NOT_SUBMITTED_TEXT = "任务未发送";

// The code of a task whose result the provider holds and the run did not
// fetch (stopped, or past its deadline): "继续取回旧结果" fetches it later.
inline constexpr std::string_view RESULT_PENDING_CODE = "E-DOWNLOAD";

// The code of a task refused because a reference of it is no picture; nothing
// of the task was sent.
inline constexpr std::string_view REFERENCE_NOT_PICTURE_CODE = "E-REF-NOT-IMAGE";
inline constexpr std::string_view REFERENCE_NOT_PICTURE_TEXT = "参考图无法读取为图片";
// The code of a reply that arrived in time but cannot be read: a body cut
// short, empty or not JSON under a status that is not an error. Nothing timed
// out, so it must not read as a time-out.
inline constexpr std::string_view UNREADABLE_REPLY_CODE = "E-RESPONSE-INCOMPLETE";
inline constexpr std::string_view UNREADABLE_REPLY_TEXT = "服务返回内容不完整或无法读取";

// The code behind a short sentence: "<description> [错误代码：<code>]".
std::string error_summary(const std::exception_ptr& failure) noexcept;
std::string error_summary(std::string_view text) noexcept;
std::string error_summary(std::nullopt_t) noexcept;

// The short Chinese reason a failure line gives for a code: for a refused
// key, too many requests, a failing service, data that is no picture or a
// folder that cannot be written the reason the seller can act on, else the
// description error_summary puts before the code. Never empty, never throws.
std::string code_explanation(std::string_view code) noexcept;

// True only when the failure of a send proves that no byte of the request
// reached the provider. Read time-outs, resets and error statuses are never
// proof: the provider may have accepted the job.
bool submission_not_sent(const std::exception_ptr& failure) noexcept;

// The program's own sentence of a TaskNotSubmitted in the chain of `failure`
// (its causes and contexts): why a task never left the machine. None when no
// failure of the chain says so.
std::optional<std::string> not_submitted_reason(const std::exception_ptr& failure);

// A TaskNotSubmitted with NOT_SUBMITTED_CODE, saying `sentence`, raised from
// `cause` when given.
[[noreturn]] void throw_not_submitted(std::string sentence, std::exception_ptr cause = {});

// What the image client knows about the calling thread's current submission.
struct SubmissionContext {
  std::string model_family;       // the client's image-model family ("midjourney", ...)
  bool chargeable_retry = false;  // a POST failed in a way that may have reached the provider
  std::string task_id;            // provider task id of the current request, "" when unknown
};

// True when a failed submission may be repeated as a new generation attempt:
// it may have been charged, but the provider created no task for it.
bool chargeable_submission_retry(const SubmissionContext& context) noexcept;

// Terminal for this attempt: the provider accepted the job or its fate is
// uncertain, so nothing may send it again on its own; a generated result is
// fetched by the recovery path instead.
class SubmittedTaskError : public Error {
 public:
  explicit SubmittedTaskError(std::string message, ErrorOptions options = {}, std::string task_id_value = {})
      : Error(std::move(message), std::move(options)), task_id(std::move(task_id_value)) {}
  std::string type_name() const override { return "SubmittedTaskError"; }

  std::string task_id;  // provider task id, "" unless the raiser knows it
};

// The submission may have reached the provider but created no task there, so
// a new generation attempt for the job is allowed.
KESTRUNE_ERROR_CLASS(ChargedSubmissionRetry, Error);

}  // namespace kestrune
