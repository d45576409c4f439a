/*
 * Formats time points as local text through strftime, and builds a file name stamp by adding the
 * microseconds to such a text.
 */
#include "core/local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace kestrune {

std::string format_local_time(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit, which makes the returned text empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string file_time_stamp(std::chrono::system_clock::time_point when) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  return fmt::format("{}_{:06d}", format_local_time(when, "%Y-%m-%d_%H-%M-%S"), micros);
}

}  // namespace kestrune
