#include "service/credential_cache.h"

#include <string_view>

#include "core/atomic_json.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "platform/paths.h"
#include "service/control_settings.h"
#include "service/sealing.h"

namespace kestrune::service {

namespace {

// A cursor over the text of a time.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly `n` ASCII digits.
  std::optional<int> digits(size_t n) {
    if (s.size() - pos < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
};

// "HH", "HH:MM" or "HH:MM:SS" as seconds; minutes and seconds below 60.
std::optional<long long> clock_time(Reader& r, int max_hour) {
  auto h = r.digits(2);
  if (!h || *h > max_hour) return std::nullopt;
  long long seconds = *h * 3600LL;
  if (!r.take(':')) return seconds;
  auto m = r.digits(2);
  if (!m || *m > 59) return std::nullopt;
  seconds += *m * 60LL;
  if (!r.take(':')) return seconds;
  auto sec = r.digits(2);
  if (!sec || *sec > 59) return std::nullopt;
  return seconds + *sec;
}

std::optional<Instant> parse_iso(std::string_view text) {
  using namespace std::chrono;
  Reader r{text};
  auto y = r.digits(4);
  if (!y || !r.take('-')) return std::nullopt;
  auto mo = r.digits(2);
  if (!mo || !r.take('-')) return std::nullopt;
  auto d = r.digits(2);
  if (!d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (*y < 1 || !date.ok()) return std::nullopt;
  Instant at = time_point_cast<microseconds>(sys_days(date));
  if (r.done()) return at;

  if (!r.take('T') && !r.take(' ')) return std::nullopt;
  // The time of day: hours and minutes at least.
  auto h = r.digits(2);
  if (!h || *h > 23) return std::nullopt;
  long long seconds = *h * 3600LL;
  long long micros = 0;
  if (r.take(':')) {
    auto m = r.digits(2);
    if (!m || *m > 59) return std::nullopt;
    seconds += *m * 60LL;
    if (r.take(':')) {
      auto sec = r.digits(2);
      if (!sec || *sec > 59) return std::nullopt;
      seconds += *sec;
      if (r.take('.') || r.take(',')) {
        size_t n = 0;
        while (!r.done() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
          if (n < 6) micros = micros * 10 + (r.s[r.pos] - '0');
          ++n;
          ++r.pos;
        }
        if (n == 0) return std::nullopt;
        for (size_t i = n; i < 6; ++i) micros *= 10;
      }
    }
  }
  at += std::chrono::seconds(seconds) + microseconds(micros);
  if (r.done()) return at;

  // The UTC offset, below one day.
  const bool plus = r.peek('+');
  if (!r.take('+') && !r.take('-')) return std::nullopt;
  Reader offset_reader{r.s, r.pos};
  std::optional<long long> offset;
  if (r.s.size() - r.pos == 4) {
    // "+HHMM"
    auto oh = offset_reader.digits(2);
    auto om = offset_reader.digits(2);
    if (oh && om && *oh <= 23 && *om <= 59) offset = *oh * 3600LL + *om * 60LL;
    offset_reader.pos = r.s.size();
  } else {
    offset = clock_time(offset_reader, 23);
  }
  if (!offset || !offset_reader.done()) return std::nullopt;
  at -= std::chrono::seconds(plus ? *offset : -*offset);
  return at;
}

}  // namespace

fs::path appdata_root() {
  const fs::path dir = platform::roaming_dir() / CREDENTIAL_CACHE_DIR;
  platform::ensure_private_dir(dir);
  return dir;
}

fs::path credential_path() { return appdata_root() / CREDENTIAL_CACHE_FILE; }

std::optional<Instant> parse_time(const ojson& value) {
  try {
    return parse_iso(text::replace_all(json_text_form(value), "Z", "+00:00"));
  } catch (...) {
    return std::nullopt;
  }
}

ojson load_cache(bool require_fresh, Instant now) {
  try {
    auto sealed = read_file_bytes(credential_path());
    if (!sealed) return ojson::object();
    ojson data = parse_json_object(dpapi_unprotect(*sealed));
    const ojson* keys = settings_value(data, "keys");
    if (!keys || !keys->is_object()) return ojson::object();
    if (require_fresh) {
      const ojson* expires = settings_value(data, "expires_at");
      auto expiry = parse_time(expires ? *expires : ojson(""));
      if (!expiry || now >= *expiry) return ojson::object();
    }
    return data;
  } catch (...) {
    return ojson::object();
  }
}

void save_cache(const ojson& data) {
  atomic_write_bytes(credential_path(), dpapi_protect(dumps(data, compact_style(false))));
}

}  // namespace kestrune::service
