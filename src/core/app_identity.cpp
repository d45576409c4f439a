#include "core/app_identity.h"

#include "platform/paths.h"

namespace kestrune {

const std::filesystem::path& app_dir() {
  static const std::filesystem::path dir = platform::runtime_dir();
  return dir;
}

}  // namespace kestrune
