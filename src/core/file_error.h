#pragma once
// The failure of a file operation, with the operating system's reason and the
// kinds (file-not-found, permission-denied) that callers tell apart.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"

namespace kestrune {

KESTRUNE_ERROR_CLASS(FileError, Error);

// "<what>：<the system's text>" with the kinds of `err`.
[[noreturn]] void throw_file_error(const std::string& what, int err);
[[noreturn]] void throw_file_error(const std::string& what, const std::error_code& ec);

}  // namespace kestrune
