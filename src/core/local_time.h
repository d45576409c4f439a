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

}  // namespace kestrune
