#pragma once
// Wall-clock helpers of the benchmark programs.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kestrune::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kestrune::bench
