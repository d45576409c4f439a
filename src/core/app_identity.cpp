#include "core/app_identity.h"

#include "platform/paths.h"

namespace kestrune {

const std::filesystem::path& app_dir() {
  // Never destroyed: threads that end with the process still write beside it.
  static const std::filesystem::path& dir = *new std::filesystem::path(platform::runtime_dir());
  return dir;
}

}  // namespace kestrune
