/*
 * Checks where helper programs are looked up and how the mockup component is verified against its
 * integrity manifest. The lookup test builds a small folder tree for each case and compares the
 * path chosen. The manifest tests start from a complete program folder whose manifest comes from
 * the build's CMake script, so writer and verifier are tested against each other. They then change
 * one thing and compare the exact message, which separates missing parts, differing files and an
 * empty dependency folder.
 */
#include "service/install_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/file_error.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* MISMATCH = "套图组件校验失败：存在缺失、损坏或残留文件。";
constexpr const char* MISSING = "套图组件缺失：运行器或依赖目录不存在。";

// The host is looked for in components/mockup, then components, then beside the program. When none
// has it, the components path is returned although nothing exists there, so a result is no proof
// that the program is present.
TEST(HelperExecutable, TakesTheFirstExistingPlace) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> present;  // relative to the program folder
    std::string expected;
  };
  const std::string host = MOCKUP_HOST_PROGRAM;
  const Case cases[] = {
      {"host in its own folder first", host, {"components/mockup/" + host, "components/" + host, host},
       "components/mockup/" + host},
      {"host in components", host, {"components/" + host, host}, "components/" + host},
      {"host beside the program", host, {host}, host},
      {"host nowhere", host, {}, "components/" + host},
      {"a folder of that name is no program", host, {"components/mockup/" + host + "/x"}, "components/" + host},
      {"only the host looks in the mockup folder", "updater", {"components/mockup/updater"}, "components/updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    for (const auto& file : c.present) {
      // For the entry ending in "/x" this makes a directory with the host's own name, which the
      // lookup must pass over.
      fs::create_directories((root / file).parent_path());
      write_file(root / file, "x");
    }
    EXPECT_EQ(helper_executable(root.path(), c.program), root / c.expected);
  }
}

// A program folder as the build leaves it, its manifest written by the
// build's own writer.
struct ProgramFolder {
  TempDir root;
  // The manifest is written last because it records the digests of the files created before it.
  ProgramFolder() {
    fs::create_directories(component() / "lib" / "sub");
    write_file(component() / MOCKUP_HOST_PROGRAM, "host program");
    write_file(component() / "lib" / "bridge.js", "abc");
    // Blanks, quotes and non-ASCII letters in the name test the escaping in the script's JSON and
    // the matching of paths on reading.
    write_file(component() / "lib" / "sub" / "主题 \"样式\".css", "body{}");
    write_manifest();
  }
  fs::path component() const { return root.path() / "components" / "mockup"; }
  fs::path manifest() const { return root / MOCKUP_INTEGRITY_FILE; }
  // Can be called again after a change, to make the manifest agree with the files as they are now.
  void write_manifest() const {
    const testing::RunResult r = testing::run_program(
        {KESTRUNE_CMAKE_COMMAND, "-DPROGRAM_DIR=" + root.path().string(), "-P", KESTRUNE_MOCKUP_INTEGRITY_SCRIPT});
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // Returns the message of an integrity failure, or "" when the check passes. Other exceptions,
  // such as FileError, are not caught here and reach the test.
  std::string failure(bool required = true) const {
    try {
      verify_mockup_manifest(root.path(), required);
    } catch (const MockupIntegrityError& e) {
      return e.what();
    }
    return "";
  }
};

TEST(MockupManifest, TheBuildsManifestMatchesItsFiles) {
  ProgramFolder folder;
  EXPECT_EQ(folder.failure(), "");
  // Read back as plain JSON: "/" paths, raw UTF-8, SHA-256 of the bytes.
  const auto written = nlohmann::json::parse(read_file(folder.manifest()));
  ASSERT_EQ(written.size(), 3u);
  // The well-known SHA-256 of "abc", the content the constructor gave bridge.js, so the expected
  // value does not depend on the script.
  EXPECT_EQ(written["lib/bridge.js"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(written.contains("lib/sub/主题 \"样式\".css"));
  EXPECT_TRUE(written.contains(MOCKUP_HOST_PROGRAM));
}

// The check works both ways: a listed file must exist with its digest, and a file on disk must be
// listed, hidden or empty ones included. A missing host program or lib folder gets its own
// message, although the manifest no longer matches either.
TEST(MockupManifest, AnyDifferenceFailsTheCheck) {
  struct Case {
    const char* what;
    std::function<void(const ProgramFolder&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"tampered", [](const ProgramFolder& t) { write_file(t.component() / "lib" / "bridge.js", "abd"); }, MISMATCH},
      {"extra file", [](const ProgramFolder& t) { write_file(t.component() / "lib" / "left.js", ""); }, MISMATCH},
      {"extra hidden file", [](const ProgramFolder& t) { write_file(t.component() / ".cache", "x"); }, MISMATCH},
      {"missing file", [](const ProgramFolder& t) { fs::remove(t.component() / "lib" / "bridge.js"); }, MISMATCH},
      {"manifest not an object", [](const ProgramFolder& t) { write_file(t.manifest(), "[]"); }, MISMATCH},
      {"manifest not JSON", [](const ProgramFolder& t) { write_file(t.manifest(), "{\"lib/bridge.js\": "); }, MISMATCH},
      {"digest not text", [](const ProgramFolder& t) {
         // Only the manifest changes here; the files are intact, yet a digest that is a number
         // must fail as a mismatch and not as a JSON type error.
         auto m = nlohmann::json::parse(read_file(t.manifest()));
         m["lib/bridge.js"] = 1;
         write_file(t.manifest(), m.dump());
       }, MISMATCH},
      {"host program missing", [](const ProgramFolder& t) { fs::remove(t.component() / MOCKUP_HOST_PROGRAM); }, MISSING},
      {"dependency folder missing", [](const ProgramFolder& t) { fs::remove_all(t.component() / "lib"); }, MISSING},
      {"empty dependency folder", [](const ProgramFolder& t) {
         fs::remove_all(t.component() / "lib");
         fs::create_directories(t.component() / "lib" / "empty");
         // Rewritten so that the manifest agrees with the folder. What is left to find is that lib
         // holds a subfolder but no file.
         t.write_manifest();
       }, "套图组件依赖目录为空。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramFolder folder;
    // The untouched folder must pass first; otherwise the failure below could not be put down to
    // the change.
    ASSERT_EQ(folder.failure(), "");
    c.change(folder);
    EXPECT_EQ(folder.failure(), c.expected);
  }
}

TEST(MockupManifest, AMissingManifestIsSkippedUnlessRequired) {
  ProgramFolder folder;
  fs::remove(folder.manifest());
  // With the host gone too, the optional check still passes, so a missing manifest skips the whole
  // verification. When required, the missing manifest is reported ahead of the missing host.
  fs::remove(folder.component() / MOCKUP_HOST_PROGRAM);
  EXPECT_EQ(folder.failure(false), "");
  EXPECT_EQ(folder.failure(true), "更新包缺少套图组件校验清单。");
}

TEST(MockupManifest, AFileThatCannotBeReadIsASystemFailure) {
  ProgramFolder folder;
  // The link is listed in the folder but its target does not exist, so reading it fails. That must
  // surface as a file error, not as the mismatch message.
  fs::create_symlink(folder.component() / "lib" / "gone.js", folder.component() / "lib" / "dangling.js");
  EXPECT_THROW(verify_mockup_manifest(folder.root.path(), true), FileError);
}

}  // namespace
}  // namespace kestrune::service
