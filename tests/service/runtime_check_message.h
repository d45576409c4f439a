#pragma once
// The runtime configuration's check as the tests read it.
#include <string>

#include "service/runtime_config.h"

namespace kestrune::service {

// The message of the failed check, "" when the configuration passed.
inline std::string validation_message(const ojson& config) {
  try {
    validate_runtime_config(config);
    return "";
  } catch (const InvalidRuntimeConfig& e) {
    return e.message();
  }
}

}  // namespace kestrune::service
