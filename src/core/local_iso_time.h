#pragma once
// Local wall-clock time in ISO 8601 extended form with microseconds and the
// UTC offset ("2026-05-07T14:03:09.123456+08:00"); the fraction is left out
// when it is zero. Used where a record says when something was sent.
#include <chrono>
#include <string>

namespace kestrune {

std::string local_iso_timestamp(std::chrono::system_clock::time_point when);
inline std::string local_iso_now() { return local_iso_timestamp(std::chrono::system_clock::now()); }

}  // namespace kestrune
