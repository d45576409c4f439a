/*
 * Checks how the effective runtime configuration is put together from three layers: built-in
 * defaults, the JSON file in the program folder and a sealed per-user cache. The first test calls
 * the merge function directly. The rest go through a fixture that writes the local file, the cache
 * or both into temporary folders and then asks for the result. The cache takes part only when it
 * can be unsealed and parsed to an object and its version is not below the local one. Otherwise
 * the defaults with the local file decide alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/seal.h"
#include "service/control_settings.h"
#include "service/runtime_config.h"
#include "service/sealing.h"
#include "support/json_literal.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

using testing::EnvGuard;
using testing::TempDir;

using testing::J;

// Only two objects merge; any other pairing takes the override's value whole, so an explicit null
// overwrites and a list is never joined. The exception is the top level, where an override that is
// not an object leaves the base as it was.
TEST(RuntimeConfigMerge, RecordsMergeKeyByKeyAndEverythingElseReplaces) {
  struct Case {
    std::string name;
    ojson base, over, want;
  };
  const std::vector<Case> cases = {
      {"null replaces", J(R"({"e": {"x": 1, "y": 2}})"), J(R"({"e": {"y": null}})"), J(R"({"e": {"x": 1, "y": null}})")},
      {"a record replaces a number", J(R"({"e": 1})"), J(R"({"e": {"a": 1}})"), J(R"({"e": {"a": 1}})")},
      {"a number replaces a record", J(R"({"e": {"a": 1}})"), J(R"({"e": 2})"), J(R"({"e": 2})")},
      {"lists replace whole", J(R"({"l": [1, 2, 3]})"), J(R"({"l": [9]})"), J(R"({"l": [9]})")},
      {"deep merge", J(R"({"a": {"b": {"c": 1, "d": 2}}})"), J(R"({"a": {"b": {"d": 3, "e": 4}}})"),
       J(R"({"a": {"b": {"c": 1, "d": 3, "e": 4}}})")},
      {"empty override", J(R"({"a": 1})"), J(R"({})"), J(R"({"a": 1})")},
      {"override not a record", J(R"({"a": 1})"), J(R"([1])"), J(R"({"a": 1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies taken before the call, so the checks below can show that the merge changed neither
    // argument.
    const ojson base = c.base, over = c.over;
    EXPECT_EQ(merge_runtime_config(c.base, c.over), c.want);
    EXPECT_EQ(c.base, base);
    EXPECT_EQ(c.over, over);
  }
  // Keys keep the base's order; new ones follow in the override's order.
  const ojson merged = merge_runtime_config(J(R"({"b": 1, "a": {"y": 1, "x": 2}})"),
                                            J(R"({"z": 1, "a": {"w": 0, "x": 3}, "c": 2})"));
  // Compared as text because order matters here: "a" keeps its place and its y, x order, takes x =
  // 3 in place, and gains "w" at the end, while "z" and "c" follow the base's keys.
  EXPECT_EQ(merged.dump(), R"({"b":1,"a":{"y":1,"x":3,"w":0},"z":1,"c":2})");
}

// Each test gets its own program folder and per-user folder.
class EffectiveConfig : public ::testing::Test {
 protected:
  // Both per-user variables point into the temporary home, so the cache is written there and not
  // in the real user's folder.
  void SetUp() override { env_.set("LOCALAPPDATA", (home_ / "local").string()).set("APPDATA", (home_ / "roaming").string()); }
  void local_file(const std::string& text) { testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, text); }
  ojson effective() { return active_runtime_config(root_.path()); }

  // The program folder and the per-user folder are separate, so the local file and the cache can
  // be set up independently.
  TempDir root_, home_;
  EnvGuard env_;
};

TEST_F(EffectiveConfig, LocalFileOverTheDefaults) {
  // With neither a local file nor a cache, the defaults come through unchanged.
  EXPECT_EQ(effective(), DEFAULT_RUNTIME_CONFIG());

  local_file(R"({"server": {"enabled": true, "base_url": "https://cp.example"}})");
  ojson want = DEFAULT_RUNTIME_CONFIG();
  want["server"] = J(R"({"enabled": true, "base_url": "https://cp.example"})");
  EXPECT_EQ(effective(), want);
  std::string last_key;
  const ojson with_server = effective();
  for (const auto& item : with_server.items()) last_key = item.key();
  // A section added by the local file lands after the keys of the defaults.
  EXPECT_EQ(last_key, "server");

  local_file(R"({"image": {"failure_threshold": 5}})");
  want = DEFAULT_RUNTIME_CONFIG();
  want["image"]["failure_threshold"] = 5;
  EXPECT_EQ(effective(), want);

  // A route list replaces the whole built-in table; a record merges into it.
  local_file(R"({"image": {"routes": [{"name": "only"}]}})");
  EXPECT_EQ(effective()["image"]["routes"], J(R"([{"name": "only"}])"));
  local_file(R"({"image": {"routes": {"mine": {"name": "mine"}}}})");
  // Six built-in routes plus "mine": an object adds to the table, where the list above replaced
  // it.
  EXPECT_EQ(effective()["image"]["routes"].size(), 7u);

  // A UTF-8 byte order mark before the JSON is skipped, not treated as a parse failure.
  local_file("\xEF\xBB\xBF{\"image\": {\"failure_threshold\": 6}}");
  EXPECT_EQ(effective()["image"]["failure_threshold"], 6);
  // A list at the top level counts as no settings at all, even though the object inside it would
  // be a valid override.
  local_file(R"([{"image": {"failure_threshold": 6}}])");
  EXPECT_EQ(effective(), DEFAULT_RUNTIME_CONFIG());
}

// Ties go to the cache. Without a local file the local version is the default's 1, so a cache of
// version 1 still wins; a local 5 beats a cache of 4, and the text "4" compares as the number 4.
TEST_F(EffectiveConfig, TheCacheCountsWhenItsVersionIsNotBelowTheLocalOne) {
  struct Case {
    std::string name;
    // Without a value there is no local file, and the version compared is the one in the defaults.
    std::optional<std::string> local;
    long long cache_version;
    bool cache_wins;
  };
  const std::vector<Case> cases = {
      {"cache 3 over local 1", std::nullopt, 3, true},
      {"same version: the cache wins", std::nullopt, 1, true},
      {"local version raised above the cache", R"({"version": 5})", 4, false},
      {"local version equal to the cache", R"({"version": "4"})", 4, true},
      {"local version null counts as 0", R"({"version": null})", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.local) {
      local_file(*c.local);
    } else {
      // The cases share one program folder, so a file left by an earlier case must go. Removing a
      // file that does not exist is no error.
      std::filesystem::remove(root_ / RUNTIME_API_CONFIG_FILE);
    }
    ojson remote = J(R"({"image": {"active_route": "rozuza", "failure_threshold": 3}, "title_config": {"version": 2}})");
    remote["version"] = c.cache_version;
    write_runtime_cache(remote);
    const ojson result = effective();
    if (c.cache_wins) {
      EXPECT_EQ(result["version"], c.cache_version);
      EXPECT_EQ(result["image"]["active_route"], "rozuza");
      EXPECT_EQ(result["image"]["failure_threshold"], 3);
      // The cached record names no routes, so the built-in ones must survive: a winning cache is
      // merged over the rest and does not replace it.
      EXPECT_EQ(result["image"]["routes"], DEFAULT_RUNTIME_CONFIG()["image"]["routes"]);
      EXPECT_EQ(result["title_config"]["version"], 2);
    } else {
      // A losing cache is ignored as a whole; not even its failure_threshold of 3 may show.
      EXPECT_EQ(result, bundled_runtime_config(root_.path()));
    }
  }
}

TEST_F(EffectiveConfig, AnUnusableCacheCountsAsAbsent) {
  const ojson remote = J(R"({"version": 9, "image": {"failure_threshold": 2}})");
  write_runtime_cache(remote);
  EXPECT_EQ(read_runtime_cache(), remote);
  const auto path = runtime_cache_path();
  const std::string sealed = testing::read_file(path);
  EXPECT_EQ(sealed.find("failure_threshold"), std::string::npos);  // never in the clear

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string flipped = sealed;
  // Flips a single bit in the middle, so the length stays right and only the content is damaged.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<Case> cases = {
      {"one byte changed", flipped},
      {"truncated", sealed.substr(0, sealed.size() / 2)},
      {"sealed for something else", platform::seal(remote.dump(), "another cache")},
      {"not sealed at all", remote.dump()},
      {"sealed, but not an object", dpapi_protect("[1, 2]")},
      {"sealed, but not JSON", dpapi_protect("{\"version\": ")},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.bytes);
    // An unusable cache reads as an empty object instead of throwing, so a damaged file cannot
    // stop the configuration from loading.
    EXPECT_EQ(read_runtime_cache(), ojson::object());
    EXPECT_EQ(effective(), DEFAULT_RUNTIME_CONFIG());
    EXPECT_EQ(testing::read_file(path), c.bytes);  // left in place
  }
  std::filesystem::remove(path);
  EXPECT_EQ(effective(), DEFAULT_RUNTIME_CONFIG());
}

// Unlike a bad cache, a bad local version is an error, even with no cache to compare it with. Text
// is accepted when it holds a whole number, with blanks around it ignored: "  7 " reads as 7,
// "1.5" fails.
TEST_F(EffectiveConfig, ALocalVersionThatIsNoNumberFailsTheCall) {
  local_file(R"({"version": "1.5"})");
  EXPECT_THROW(effective(), Error);
  local_file(R"({"version": [2]})");
  EXPECT_THROW(effective(), Error);
  local_file(R"({"version": "  7 "})");
  EXPECT_EQ(runtime_version(effective()), 7);
}

TEST_F(EffectiveConfig, TheCacheLivesInThePerUserFolder) {
  const auto path = runtime_cache_path();
  EXPECT_EQ(path, home_ / "local" / "KestruneAI" / "运行配置" / "runtime_config.bin");
  // Nothing has been written yet, so asking for the path is what creates the folder.
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  write_runtime_cache(J(R"({"version": 2, "note": "中文"})"));
  EXPECT_EQ(dpapi_unprotect(testing::read_file(path)), R"({"version":2,"note":"中文"})");
}

}  // namespace
}  // namespace kestrune::service
