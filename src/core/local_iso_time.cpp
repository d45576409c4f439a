/*
 * Builds local ISO 8601 text from whole seconds, which give the calendar fields, and leftover
 * microseconds, which give the fraction.
 */
#include "core/local_iso_time.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace kestrune {

std::string local_iso_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // The cast truncates toward zero, so a time before 1970 can leave a negative rest: -0.25 s
  // splits into 0 and -250000, corrected to -1 and 750000.
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  // The sign is written separately: -12600 gives "-03:30".
  const long magnitude = std::labs(offset);
  const std::string zone =
      fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  if (micros == 0) return std::string(base) + zone;
  return fmt::format("{}.{:06}{}", base, micros, zone);
}

}  // namespace kestrune
