/*
 * Keeps one credential record on disk, sealed. save_cache turns JSON into text, seals it and
 * replaces the file; load_cache goes the opposite way and checks `keys`, then the expiry if asked.
 * Failures surface when saving but read as an empty object when loading, so callers test for
 * empty.
 */
#include "service/credential_cache.h"

#include <string_view>

#include "core/atomic_json.h"
#include "core/iso_date_time.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "platform/paths.h"
#include "service/control_settings.h"
#include "service/sealing.h"

namespace kestrune::service {

namespace {

// A fraction needs a digit here, and any "Z" was written out as an offset
// before.
std::optional<Instant> parse_iso(std::string_view text) {
  const auto when = parse_iso_date_time(text);
  // "2026-05-07T10:00:00." has a fraction mark but no digit, so it is refused.
  if (!when || (when->fraction_mark && when->fraction_digits == 0)) return std::nullopt;
  return iso_instant(*when);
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
      // The expiry instant itself is already too late: a record expiring at 10:00:00 is refused at
      // 10:00:00.
      if (!expiry || now >= *expiry) return ojson::object();
    }
    return data;
  } catch (...) {
    return ojson::object();
  }
}

void save_cache(const ojson& data) {
  // Path and sealed bytes are both ready before the write begins, so a failure in either leaves
  // the old file alone.
  atomic_write_bytes(credential_path(), dpapi_protect(dumps(data, compact_style(false))));
}

}  // namespace kestrune::service
