/*
 * Checks the settings read from JSON files in a root folder, and the ordering of version strings.
 * Each table case gets its own temporary folder, writes its file or leaves it out, and calls the
 * readers on that folder. Missing, malformed or wrongly typed input has to give defaults, never an
 * exception. The version comparison works on strings alone and touches no files.
 */
#include "service/control_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrune::service {
namespace {

using testing::TempDir;
using testing::write_file;

// The server counts as enabled only when the switch is on and an address is left after trimming.
// The address is still returned when the switch is off, so the two are checked separately.
TEST(ServiceSettings, RuntimeApiConfigAndTheServerSwitch) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    bool enabled;
    std::string base_url;
    // True when "server" is an object with members, even if its address is blank; a text in its
    // place counts as no settings.
    bool has_server;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, "", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"server\": {\"enabled\": true, \"base_url\": \"https://cp.example\"}}", true,
       "https://cp.example", true},
      {"a JSON array", "[1, 2]", false, "", false},
      {"not JSON", "{\"server\": ", false, "", false},
      {"not UTF-8", "{\"server\": {\"enabled\": true, \"base_url\": \"https://cp.example/\xff\"}}", false, "", false},
      {"server is a text", R"({"server": "https://cp.example"})", false, "", false},
      {"blank address", R"({"server": {"enabled": true, "base_url": "   "}})", false, "", true},
      {"slashes and blanks", R"({"server": {"enabled": 1, "base_url": "  https://cp.example/base//  "}})", true,
       "https://cp.example/base", true},
      {"switched off", R"({"server": {"enabled": false, "base_url": "https://cp.example"}})", false,
       "https://cp.example", true},
      {"enabled by a text", R"({"server": {"enabled": "yes", "base_url": "https://cp.example"}})", true,
       "https://cp.example", true},
      {"enabled by a list", R"({"server": {"enabled": [0], "base_url": "https://cp.example"}})", true,
       "https://cp.example", true},
      {"off by zero", R"({"server": {"enabled": 0, "base_url": "https://cp.example"}})", false, "https://cp.example",
       true},
      {"off by an empty object", R"({"server": {"enabled": {}, "base_url": "https://cp.example"}})", false,
       "https://cp.example", true},
      {"no address", R"({"server": {"enabled": true}})", false, "", true},
      {"null address", R"({"server": {"enabled": true, "base_url": null}})", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.file) write_file(root / RUNTIME_API_CONFIG_FILE, *c.file);
    EXPECT_EQ(server_enabled(root.path()), c.enabled);
    EXPECT_EQ(control_base_url(root.path()), c.base_url);
    EXPECT_EQ(!server_settings(root.path()).empty(), c.has_server);
    // Holds for the array and the broken files too, so callers can look up members without
    // checking the type first.
    EXPECT_TRUE(runtime_config(root.path()).is_object());
  }
}

// Members other than "server" come through unchanged, nested ones included.
TEST(ServiceSettings, LocalOverridesAreReadWhole) {
  TempDir root;
  write_file(root / RUNTIME_API_CONFIG_FILE, R"({"version": 3, "image": {"failure_threshold": 5}, "server": {}})");
  const ojson config = runtime_config(root.path());
  EXPECT_EQ(config["version"], 3);
  EXPECT_EQ(config["image"]["failure_threshold"], 5);
}

TEST(ServiceSettings, InstalledClientVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string version;
  };
  // "2026v05.07" is the fallback whenever no usable version is found. A number under "version" is
  // turned into text, giving "2027", but a bare 2027 as the whole file is not an object and falls
  // back.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "2026v05.07"},
      {"blanks around", R"({"version": "  2026v06.01 \n"})", "2026v06.01"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"2026v07.00\"}", "2026v07.00"},
      {"empty", R"({"version": ""})", "2026v05.07"},
      {"blank", R"({"version": "   "})", "2026v05.07"},
      {"a JSON array", R"(["2026v09.09"])", "2026v05.07"},
      {"a number", "2027", "2026v05.07"},
      {"a number inside", R"({"version": 2027})", "2027"},
      {"no version member", R"({"channel": "beta"})", "2026v05.07"},
      {"broken JSON", R"({"version": "2026v08)", "2026v05.07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.file) write_file(root / CLIENT_VERSION_FILE, *c.file);
    EXPECT_EQ(read_client_version(root.path()), c.version);
  }
  // This form takes no folder, so only a non-empty value is checked, not a particular version.
  EXPECT_FALSE(CLIENT_VERSION().empty());
  EXPECT_EQ(&CLIENT_VERSION(), &CLIENT_VERSION());  // taken once
}

TEST(ServiceSettings, VersionsOrderByTheirDigitRuns) {
  struct Case {
    std::string a, b;
    bool lower;
  };
  // Digit runs compare as numbers: 05 equals 5, so neither of those two is lower, and 10 is above
  // 9 although plain text order says otherwise. The first differing run decides, as in 2026
  // against 2027. If one list of runs ends first, it is lower, which puts "beta", with no digits,
  // below every version here.
  const std::vector<Case> cases = {
      {"2026v05.07", "2026v05.08", true},   {"2026v05.07", "2026v5.7", false}, {"2026v5.7", "2026v05.07", false},
      {"2026v05.07", "2026v05.07.1", true}, {"2026v10.01", "2026v9.30", false}, {"2026v05.07", "2027", true},
      {"beta", "2026v05.07", true},         {"2026v05.07", "beta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(version_lower(c.a, c.b), c.lower);
  }
}

}  // namespace
}  // namespace kestrune::service
