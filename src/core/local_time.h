#pragma once
// Local wall-clock time as text (strftime formats), for stamps in file names and
// marker files.
#include <chrono>
#include <string>

namespace kestrune {

std::string format_local_time(std::chrono::system_clock::time_point when, const char* format);
inline std::string format_local_now(const char* format) {
  return format_local_time(std::chrono::system_clock::now(), format);
}
// The stamp of log file names, down to the microsecond:
// "%Y-%m-%d_%H-%M-%S_" and six digits.
std::string file_time_stamp(std::chrono::system_clock::time_point when);

}  // namespace kestrune
