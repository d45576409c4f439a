#pragma once
// Wall-clock helpers of the benchmark programs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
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

// A memory figure of this process's /proc/self/status ("VmRSS", "VmHWM") in
// MiB; 0 when it has none.
inline double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024;
  return 0;
}

// The process's own peak resident memory in MiB (VmHWM): a process started by
// exec has a memory of its own, unlike the rusage figure, which keeps the
// peak of the process it replaced.
inline double peak_mib() { return status_mib("VmHWM"); }

// Starts the peak of the resident memory afresh, from what is resident now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kestrune::bench
