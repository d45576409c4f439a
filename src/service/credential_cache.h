#pragma once
// The sealed per-user credential cache: the last valid reply of the
// credentials endpoint, kept between starts as compact UTF-8 JSON sealed for
// this user (service/sealing.h). It is never written in the clear; a cache
// that is missing, damaged, sealed under another user's key or not a record
// with a `keys` object counts as no cache.
//
// The file is the whole state: every read opens, unseals and parses it again.
// Writers replace it through a temporary sibling and one rename, so a reader
// finds the old file or the new one. No lock is taken.
#include <filesystem>
#include <optional>

#include "core/json_text.h"
#include "service/client_context.h"

namespace kestrune::service {

namespace fs = std::filesystem;

inline constexpr const char* CREDENTIAL_CACHE_DIR = "Pelorin_Auth";
inline constexpr const char* CREDENTIAL_CACHE_FILE = "runtime_credential.bin";

// "Pelorin_Auth" in the roaming per-user folder, created (private) with its
// parents on every call. Throws when it cannot be created.
fs::path appdata_root();
// "runtime_credential.bin" in appdata_root(); creates the folder first.
fs::path credential_path();

// An ISO 8601 date, or date and time, read as an instant: every upper-case
// "Z" counts as "+00:00"; "YYYY-MM-DD", then optionally "T" or a blank and
// "HH", "HH:MM", "HH:MM:SS" with an optional fraction ("." or ","; digits past
// the sixth are cut), then optionally an offset "+HH:MM", "+HHMM", "+HH" or
// "+HH:MM:SS" (or "-"). A date alone is midnight; no offset means UTC.
// Anything else, out-of-range fields included, gives nullopt. Never throws.
std::optional<Instant> parse_time(const ojson& value);

// The cached record, whole and unchanged, or an empty object when there is no
// usable cache. With `require_fresh`, a record whose `expires_at` is missing,
// unreadable, or not after `now` counts as none too. Never throws; never
// touches the file.
ojson load_cache(bool require_fresh, Instant now);

// Replaces the cache with `data`. Throws on failure (folder, sealing, writing,
// renaming); the previous cache then stays as it was.
void save_cache(const ojson& data);

}  // namespace kestrune::service
