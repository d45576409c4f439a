/*
 * Throws a FileError that joins the caller's words to the system's reason and, for errno-style
 * codes, sets the kinds.
 */
#include "core/file_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform_error.h"

namespace kestrune {

namespace {

Kinds kinds_of_errno(int err) {
  if (err == ENOENT || err == ENOTDIR) return kinds_of(Kind::file_not_found);
  if (err == EACCES || err == EPERM || err == EROFS) return kinds_of(Kind::permission_denied);
  return 0;
}

}  // namespace

void throw_file_error(const std::string& what, int err) {
  throw FileError(fmt::format("{}：{}", what, platform::os_error_text(err)), {.kinds = kinds_of_errno(err)});
}

void throw_file_error(const std::string& what, const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    throw_file_error(what, ec.value());
  // Reached only for other categories, since the call above never returns; their numbers are not
  // errno values, so no kinds are set.
  throw FileError(fmt::format("{}：{}", what, platform::os_error_text(ec)));
}

}  // namespace kestrune
