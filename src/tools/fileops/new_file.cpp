/*
 * Turns the empty result the core writer gives for a taken name into an exception, so callers need
 * no check.
 */
#include "tools/fileops/new_file.h"

#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {

namespace fs = std::filesystem;

fs::path write_new_file(std::string_view bytes, const fs::path& target, NameTaken taken) {
  const std::optional<fs::path> written = write_new_file_named(bytes, target, taken);
  if (!written) throw FileExistsError("目标已存在");
  return *written;
}

}  // namespace kestrune::tools
