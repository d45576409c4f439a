#pragma once
// The half of a table-runner design that the generator asks the image
// service for, by size level: a 1:3 picture that the generator mirrors into
// the 1:6 runner.
#include <array>
#include <string_view>

namespace kestrune::tools {

struct RunnerHalfSize {
  std::string_view level;
  int width;
  int height;
};

inline constexpr std::array<RunnerHalfSize, 3> RUNNER_HALF_SIZES = {{
    {"1K", 336, 1008},
    {"2K", 672, 2016},
    {"4K", 1280, 3840},
}};

// The row of a level (exact comparison); nullptr for a text that is no level.
const RunnerHalfSize* find_runner_half_size(std::string_view level);

}  // namespace kestrune::tools
