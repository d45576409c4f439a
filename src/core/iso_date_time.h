#pragma once
// ISO 8601 dates and times in extended form, as stored files and workbooks
// write them: one reader for every caller, each keeping its own rule on which
// of the forms it takes.
#include <chrono>
#include <optional>
#include <string_view>

namespace kestrune {

struct IsoDateTime {
  enum class Zone { none, utc_letter, offset };

  int year = 0, month = 0, day = 0;
  int time_fields = 0;  // 0 for a date alone, 1 for "HH", 2 for "HH:MM", 3 for "HH:MM:SS"
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;     // digits past the sixth are cut
  char fraction_mark = 0;  // '.' or ',' when the seconds carry a fraction
  int fraction_digits = 0;
  Zone zone = Zone::none;
  int offset_seconds = 0;  // east of UTC
};

// "YYYY-MM-DD", then optionally "T" or a blank and "HH", "HH:MM" or
// "HH:MM:SS", a fraction after the seconds ("." or ",", digits optional), and
// then optionally "Z" or an offset "+HH", "+HH:MM", "+HHMM" or "+HH:MM:SS"
// (or "-"). ASCII digits only, each field in its range (months 1..12, days
// 1..31, hours below 24, minutes and seconds below 60); whether the day is in
// its month is left to iso_instant(). Anything else gives nullopt.
std::optional<IsoDateTime> parse_iso_date_time(std::string_view text);

// The instant written, without an offset taken as UTC; nullopt for year 0 or
// a day its month does not have.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> iso_instant(const IsoDateTime& when);

}  // namespace kestrune
