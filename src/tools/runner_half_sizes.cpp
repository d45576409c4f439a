/*
 * Scans the small size table by exact text, so "2k" finds nothing.
 */
#include "tools/runner_half_sizes.h"

namespace kestrune::tools {

const RunnerHalfSize* find_runner_half_size(std::string_view level) {
  for (const auto& row : RUNNER_HALF_SIZES)
    if (row.level == level) return &row;
  return nullptr;
}

}  // namespace kestrune::tools
