/*
 * Reads a date text from left to right with one cursor, and turns the fields into a UTC instant in
 * a separate step. A cursor call that fails leaves the position where it was, so an optional part
 * can be tried and passed over. A parse succeeds only when the cursor reaches the end of the text.
 * Each field is checked against its own range alone, so 2023-02-30 parses, and iso_instant then
 * gives nullopt for it.
 */
#include "core/iso_date_time.h"

#include <cstddef>

namespace kestrune {

namespace {

struct IsoCursor {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  std::size_t left() const { return s.size() - pos; }
  bool take(char c) {
    if (done() || s[pos] != c) return false;
    ++pos;
    return true;
  }
  // Exactly `n` ASCII digits, at most `max`.
  std::optional<int> field(std::size_t n, int min, int max) {
    if (left() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return std::nullopt;
    pos += n;
    return v;
  }
};

// "HH", "HH:MM" or "HH:MM:SS" of an offset, as seconds.
std::optional<int> iso_offset_clock(IsoCursor& r) {
  // The offset ends the text, so four characters left can only be the form without a colon; the
  // others have 2, 5 or 8. For "0530" this gives 5 * 3600 + 30 * 60 = 19800.
  if (r.left() == 4) {  // "HHMM"
    const auto h = r.field(2, 0, 23);
    const auto m = h ? r.field(2, 0, 59) : std::nullopt;
    if (!m) return std::nullopt;
    return *h * 3600 + *m * 60;
  }
  const auto h = r.field(2, 0, 23);
  if (!h) return std::nullopt;
  int seconds = *h * 3600;
  if (!r.take(':')) return seconds;
  const auto m = r.field(2, 0, 59);
  if (!m) return std::nullopt;
  seconds += *m * 60;
  if (!r.take(':')) return seconds;
  const auto sec = r.field(2, 0, 59);
  if (!sec) return std::nullopt;
  return seconds + *sec;
}

}  // namespace

std::optional<IsoDateTime> parse_iso_date_time(std::string_view text) {
  IsoCursor r{text};
  IsoDateTime out;
  const auto y = r.field(4, 0, 9999);
  if (!y || !r.take('-')) return std::nullopt;
  const auto mo = r.field(2, 1, 12);
  if (!mo || !r.take('-')) return std::nullopt;
  const auto d = r.field(2, 1, 31);
  if (!d) return std::nullopt;
  out.year = *y, out.month = *mo, out.day = *d;
  if (r.done()) return out;

  if (!r.take('T') && !r.take(' ')) return std::nullopt;
  const auto h = r.field(2, 0, 23);
  if (!h) return std::nullopt;
  out.hour = *h;
  out.time_fields = 1;
  if (r.take(':')) {
    const auto m = r.field(2, 0, 59);
    if (!m) return std::nullopt;
    out.minute = *m;
    out.time_fields = 2;
    if (r.take(':')) {
      const auto sec = r.field(2, 0, 59);
      if (!sec) return std::nullopt;
      out.second = *sec;
      out.time_fields = 3;
      if (r.take('.') || r.take(',')) {
        out.fraction_mark = text[r.pos - 1];
        // Digits past the sixth are still counted and consumed but not added, which keeps
        // microsecond below 1000000 however long the fraction is.
        for (; !r.done() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9'; ++r.pos, ++out.fraction_digits)
          if (out.fraction_digits < 6) out.microsecond = out.microsecond * 10 + (r.s[r.pos] - '0');
        // Scales a short fraction up to microseconds: ".25" gives 25, and four passes make it
        // 250000. A mark without digits leaves 0.
        for (int i = out.fraction_digits; i < 6; ++i) out.microsecond *= 10;
      }
    }
  }
  if (r.done()) return out;

  if (r.take('Z')) {
    out.zone = IsoDateTime::Zone::utc_letter;
    return r.done() ? std::optional(out) : std::nullopt;
  }
  const bool east = r.take('+');
  if (!east && !r.take('-')) return std::nullopt;
  const auto offset = iso_offset_clock(r);
  if (!offset || !r.done()) return std::nullopt;
  out.zone = IsoDateTime::Zone::offset;
  out.offset_seconds = east ? *offset : -*offset;
  return out;
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> iso_instant(const IsoDateTime& when) {
  using namespace std::chrono;
  const year_month_day date{year{when.year}, month{static_cast<unsigned>(when.month)},
                            day{static_cast<unsigned>(when.day)}};
  if (when.year < 1 || !date.ok()) return std::nullopt;
  // The offset is positive east of UTC, so it is subtracted: 08:00 at +05:30 is 02:30 UTC.
  return time_point_cast<microseconds>(sys_days(date)) + hours(when.hour) + minutes(when.minute) +
         seconds(when.second) + microseconds(when.microsecond) - seconds(when.offset_seconds);
}

}  // namespace kestrune
