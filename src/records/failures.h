#pragma once
// Failures of the image generation path that callers tell apart by class. The
// error codes the user sees depend on these class names (error_code tests them),
// so they must not be renamed.
#include <string>

#include "core/error.h"

namespace kestrune {

// The provider refused the task because the prompt or the reference images
// break its content-safety policy.
KESTRUNE_ERROR_CLASS(ContentSafetyRejected, Error);

// The single 1K route failed as often in a row as the threshold allows; the
// current batch stops.
KESTRUNE_ERROR_CLASS(PrimaryRouteFailureLimitReached, Error);

// An image request that was already sent was cut by a connection reset; it
// must never be generated again.
KESTRUNE_ERROR_CLASS(ChargedConnectionReset, Error);

// A reference of the task that no decoder reads as a picture (not a picture
// at all, its data cut short, or a header declaring more than the decode
// bounds): the task is refused before anything is sent. Its message names the
// files; its code is REFERENCE_NOT_PICTURE_CODE.
KESTRUNE_ERROR_CLASS(ReferenceNotPicture, Error);

// The task's request was never sent: the run could not first record that it
// might be (its records refused); the code is NOT_SUBMITTED_CODE.
KESTRUNE_ERROR_CLASS(TaskNotSubmitted, Error);

// The image came back, but writing it to local storage failed.
KESTRUNE_ERROR_CLASS(GeneratedImageSaveError, Error);

// The service generated the result but it has not been downloaded yet; the
// task must never be generated again, only fetched.
class CompletedResultPending : public Error {
 public:
  CompletedResultPending(std::string task_id_value, std::string detail, std::string result_url_value,
                         ErrorOptions options = {})
      : Error(std::move(detail), std::move(options)),
        task_id(std::move(task_id_value)),
        result_url(std::move(result_url_value)) {}
  std::string type_name() const override { return "CompletedResultPending"; }

  std::string task_id;     // "" when unknown
  std::string result_url;  // "" when unknown
};

}  // namespace kestrune
