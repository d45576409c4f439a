#pragma once
// The failure every starter of named threads throws when the system starts
// none, so that the user reads one sentence whichever started it.
#include <string>
#include <system_error>

#include "platform/platform_error.h"

namespace kestrune::platform {

PlatformError thread_start_failure(const std::string& name, const std::system_error& failure);

}  // namespace kestrune::platform
