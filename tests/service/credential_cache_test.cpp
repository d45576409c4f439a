/*
 * Checks how ISO time text becomes an instant, and how the sealed credential record is stored,
 * loaded and turned down. save_cache seals a record into the file at credential_path(), and
 * load_cache opens it again; its first argument decides whether an expired record is withheld. A
 * file that cannot be opened, or whose content has no keys object, loads as an empty object
 * instead of raising an error. Some tests write bytes straight to the file, or replace the key
 * file, to reach those cases without going through save_cache.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/seal.h"
#include "service/credential_cache.h"
#include "service/runtime_config.h"
#include "service/sealing.h"
#include "service_client_fixture.h"
#include "support/json_literal.h"

namespace kestrune::service {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

using testing::J;

// Builds a UTC instant with microsecond precision, the reference value for the parser. The fields
// are simply added up, so at(2026, 5, 7, 10) is ten hours after that day's midnight.
Instant at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long micros = 0) {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days(year{y} / mo / d)) + hours(h) + minutes(mi) + std::chrono::seconds(s) +
         microseconds(micros);
}

TEST(ParseTime, ReadsIsoDatesAndTimesAsInstants) {
  struct Case {
    ojson value;
    std::optional<Instant> want;
  };
  const Instant ten = at(2026, 5, 7, 10);
  // An offset is subtracted to reach UTC: 18:00+08:00 and 05:30-04:30 both give 10:00. Text
  // without an offset is read as UTC, and a bare date as midnight. Digits beyond microseconds are
  // cut, not rounded, so .123456789 becomes 123456.
  const std::vector<Case> cases = {
      {"2026-05-07T10:00:00Z", ten},
      {"2026-05-07T10:00:00+00:00", ten},
      {"2026-05-07T10:00:00", ten},
      {"2026-05-07T18:00:00+08:00", ten},
      {"2026-05-07T05:30-04:30", ten},
      {"2026-05-07 10:00", ten},
      {"2026-05-07T18:00:00+0800", ten},
      {"2026-05-07T12+02", ten},
      {"2026-05-07", at(2026, 5, 7)},
      {"2026-05-07T10:00:00.5Z", at(2026, 5, 7, 10, 0, 0, 500000)},
      {"2026-05-07T10:00:00,123456789+00:00", at(2026, 5, 7, 10, 0, 0, 123456)},
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
      {"9999-12-31T23:59:59Z", at(9999, 12, 31, 23, 59, 59)},
      // Not times.
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-05-07T24:00:00Z", std::nullopt},
      {"2026-05-07T10:60Z", std::nullopt},
      {"2026-05-07T10:00:00z", std::nullopt},
      {"2026-05-07T10:00:00+24:00", std::nullopt},
      {"2026-05-07T10:00:00.Z", std::nullopt},
      {"2026-05-07X10:00", std::nullopt},
      {"2026-5-7", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2026-05-07T10:00:00Z trailing", std::nullopt},
      {nullptr, std::nullopt},
      {20260507, std::nullopt},
      {J(R"(["2026-05-07"])"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The traced value identifies the failing row, as the rows have no names.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_time(c.value), c.want);
  }
}

class CredentialCache : public ServiceClientTest {
 protected:
  // Freshness is judged against the context's clock and not the system clock, which lets a case
  // sit exactly on the expiry.
  Instant now() const { return context_.current_time(); }
};

TEST_F(CredentialCache, LivesInPelorinAuthOfTheRoamingFolder) {
  EXPECT_EQ(credential_path(), home_ / "roaming" / "Pelorin_Auth" / "runtime_credential.bin");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "roaming" / "Pelorin_Auth").c_str(), &st), 0);
  // Only the owner may list, enter or change the folder that holds the keys.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An empty APPDATA counts as unset: the roaming folder of the desktop.
  env_.set("APPDATA", "");
  EXPECT_EQ(credential_path(), home_ / "config" / "Pelorin_Auth" / "runtime_credential.bin");
}

TEST_F(CredentialCache, KeepsTheReplyWholeAndSealed) {
  // With no file yet, both modes give an empty object, so callers need no separate existence
  // check.
  EXPECT_EQ(load_cache(false, now()), ojson::object());
  EXPECT_EQ(load_cache(true, now()), ojson::object());

  const ojson reply = J(R"({"keys": {"image": "sk-秘密", "route_x": "k2"}, "expires_at": "2099-01-01T00:00:00Z",
                           "key_revision": 4, "note": {"b": 1, "a": [2]}})");
  save_cache(reply);
  const std::string sealed = testing::read_file(credential_path());
  // The key text must not appear in the file as readable bytes.
  EXPECT_EQ(sealed.find("sk-"), std::string::npos);
  // Compares text and not parsed values, so the order of fields and the ones the cache does not
  // use, such as note, must survive as well.
  EXPECT_EQ(dpapi_unprotect(sealed),
            R"({"keys":{"image":"sk-秘密","route_x":"k2"},"expires_at":"2099-01-01T00:00:00Z","key_revision":4,"note":{"b":1,"a":[2]}})");
  EXPECT_EQ(load_cache(true, now()).dump(), reply.dump());
  EXPECT_EQ(load_cache(false, now()).dump(), reply.dump());

  // A leftover temporary file of an earlier save is no obstacle.
  testing::write_file(credential_path().string() + ".0123456789abcdef0123456789abcdef.tmp", "half");
  ojson next = reply;
  next["key_revision"] = 5;
  save_cache(next);
  EXPECT_EQ(load_cache(false, now())["key_revision"], 5);
}

TEST_F(CredentialCache, FreshOnlyBeforeItsExpiry) {
  struct Case {
    std::string name;
    // An empty optional leaves the field out of the record, whereas a nullptr value stores a JSON
    // null; both must count as not fresh.
    std::optional<ojson> expires_at;
    bool fresh;
  };
  // The comparison is strict: a record that expires at the current instant is already stale, and
  // one second more makes it fresh. Without a readable expiry a record is never fresh.
  const std::vector<Case> cases = {
      {"expires now", iso(seconds(0)), false},
      {"expires one second from now", iso(seconds(1)), true},
      {"expired a second ago", iso(seconds(-1)), false},
      {"same instant written with +08:00", "2026-05-07T18:00:00+08:00", false},
      {"same instant, one second later, without offset", "2026-05-07T10:00:01", true},
      {"no expires_at", std::nullopt, false},
      {"not a time", "tomorrow", false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson record = {{"keys", {{"image", "k"}}}};
    if (c.expires_at) record["expires_at"] = *c.expires_at;
    save_cache(record);
    EXPECT_EQ(load_cache(true, now()), c.fresh ? record : ojson::object());
    EXPECT_EQ(load_cache(false, now()), record);  // the record itself, whatever its age
  }
}

TEST_F(CredentialCache, AnUnusableCacheCountsAsAbsentAndStaysInPlace) {
  const ojson reply = J(R"({"keys": {"image": "k"}, "expires_at": "2099-01-01T00:00:00Z"})");
  save_cache(reply);
  const std::string sealed = testing::read_file(credential_path());
  std::string flipped = sealed;
  // Flips a single bit near the end and keeps the length, so the damage can be noticed only if
  // opening the file verifies its content.
  flipped[flipped.size() - 3] ^= 0x20;

  struct Case {
    std::string name;
    std::string bytes;
  };
  // The first five rows fail when the file is opened, including one sealed correctly but for a
  // different purpose. The rows made with dpapi_protect open normally and are turned down for what
  // they contain.
  const std::vector<Case> cases = {
      {"one byte changed", flipped},
      {"truncated", sealed.substr(0, 10)},
      {"empty file", ""},
      {"in the clear", reply.dump()},
      {"sealed for another purpose", platform::seal(reply.dump(), "another cache")},
      {"keys is a list", dpapi_protect(R"({"keys": ["k"], "expires_at": "2099-01-01T00:00:00Z"})")},
      {"keys missing", dpapi_protect(R"({"expires_at": "2099-01-01T00:00:00Z"})")},
      {"not an object", dpapi_protect("[1]")},
      {"not JSON", dpapi_protect("{\"keys\": ")},
      {"not UTF-8", dpapi_protect("{\"keys\": {\"image\": \"\xff\"}}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(credential_path(), c.bytes);
    EXPECT_EQ(load_cache(true, now()), ojson::object());
    EXPECT_EQ(load_cache(false, now()), ojson::object());
    // Loading must neither delete nor rewrite a file it cannot use.
    EXPECT_EQ(testing::read_file(credential_path()), c.bytes);
  }
}

// Another user's caches were sealed under another key: a copied cache, or a
// key file replaced by a foreign one, opens neither cache.
TEST_F(CredentialCache, AForeignKeyFileMakesBothCachesAbsent) {
  save_cache(J(R"({"keys": {"image": "k"}, "expires_at": "2099-01-01T00:00:00Z"})"));
  write_runtime_cache(J(R"({"version": 3})"));
  // Shows that both caches open under the original key; otherwise the empty results below would
  // prove nothing.
  ASSERT_EQ(load_cache(false, now())["keys"]["image"], "k");
  ASSERT_EQ(read_runtime_cache()["version"], 3);

  const std::string key_path = platform::seal_key_path();
  std::string foreign(32, '\0');
  // Fills the key with the fixed pattern 1, 8, 15 and so on up to 218, which fits a byte without
  // wrapping.
  for (size_t i = 0; i < foreign.size(); ++i) foreign[i] = static_cast<char>(i * 7 + 1);
  {
    // The inner block closes the stream, so the new key is on disk before the caches are loaded.
    std::ofstream out(key_path, std::ios::binary | std::ios::trunc);
    out << foreign;
  }
  ::chmod(key_path.c_str(), 0600);
  EXPECT_EQ(load_cache(true, now()), ojson::object());
  EXPECT_EQ(load_cache(false, now()), ojson::object());
  EXPECT_EQ(read_runtime_cache(), ojson::object());

  // The same files copied to a user without a key at all.
  std::filesystem::remove(key_path);
  // A missing key file has to give the same empty result as a wrong one, not an exception.
  EXPECT_EQ(load_cache(false, now()), ojson::object());
  EXPECT_EQ(read_runtime_cache(), ojson::object());
}

}  // namespace
}  // namespace kestrune::service
