#pragma once
// The failures of the batch file operations that callers tell apart by kind:
// a stop order, a name already taken, an argument out of range.
#include <exception>
#include <string>

#include "core/error.h"

namespace kestrune::tools {

// The batch's stop order ended the call ("已停止").
KESTRUNE_ERROR_CLASS(InterruptedError, Error);
// A final name was taken; nothing was replaced.
KESTRUNE_ERROR_CLASS(FileExistsError, Error);
// An argument or a picture the operation cannot work with.
KESTRUNE_ERROR_CLASS(ValueError, Error);

// A failure's own message for a log line: the text of our errors, the
// trimmed what() of any other exception.
std::string failure_message(const std::exception_ptr& failure);

}  // namespace kestrune::tools
