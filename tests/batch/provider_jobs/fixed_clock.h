#pragma once
// The one moment the half-price job tests stamp their names and files with.
#include <chrono>

#include "batch/provider_jobs/job_preparation.h"

namespace kestrune::batch::testing {

// 2026-03-15 06:15:02.987 UTC.
inline constexpr long long FIXED_MS = 1773555302987;
inline const BatchClock fixed_clock = [] {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(FIXED_MS));
};

}  // namespace kestrune::batch::testing
