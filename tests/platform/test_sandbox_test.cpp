// Every test program runs in folders of its own: the per-user folders, the
// home and temporary folders all lie below the folder its main made, and a
// child it starts sees the same ones.
#include "support/test_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

bool below(const fs::path& p, const fs::path& folder) {
  const fs::path relative = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(folder));
  return !relative.empty() && *relative.begin() != "..";
}

TEST(TestSandbox, EveryUserFolderIsTheProgramsOwn) {
  const char* sandbox = std::getenv("KESTRUNE_TEST_SANDBOX");
  ASSERT_TRUE(sandbox && *sandbox);
  const fs::path root = sandbox;
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  for (const fs::path& p : {home_dir(), roaming_dir(), local_dir(), desktop_dir(), temp_base_dir(),
                            fs::temp_directory_path()})
    EXPECT_TRUE(below(p, root)) << p;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    ASSERT_TRUE(value) << name;
    EXPECT_TRUE(below(value, root)) << name << "=" << value;
  }
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "DBUS_SESSION_BUS_ADDRESS"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  // Nobody else may look into the home.
  EXPECT_EQ(testing::mode_of(home_dir()), 0700u);
}

// Run only as the child of the test below: the folders it was given.
TEST(TestSandboxProbe, PrintsItsFolders) {
  if (!std::getenv("KESTRUNE_SANDBOX_PROBE")) KESTRUNE_SKIP_CHILD_ENTRY("run by the sandbox test");
  std::printf("folders %s|%s|%s\n", std::getenv("KESTRUNE_TEST_SANDBOX"), std::getenv("HOME"), std::getenv("TMPDIR"));
}

// A test program started by another (to be killed, or as another user) uses
// its parent's folders and leaves them to it.
TEST(TestSandbox, AChildTestProgramKeepsItsParentsFolders) {
  const testing::RunResult child = testing::run_program(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=TestSandboxProbe.*"}, {"KESTRUNE_SANDBOX_PROBE=1"});
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find(std::string("folders ") + std::getenv("KESTRUNE_TEST_SANDBOX") + "|" +
                              std::getenv("HOME") + "|" + std::getenv("TMPDIR") + "\n"),
            std::string::npos)
      << child.output;
  EXPECT_TRUE(fs::is_directory(std::getenv("HOME")));
  EXPECT_TRUE(fs::is_directory(std::getenv("TMPDIR")));
}

// A fixture for a test's unprivileged half: below folders that others may
// pass through, and readable by them.
TEST(TestSandbox, AFixtureForOtherUsersIsReachableByThem) {
  testing::TempDir dir{testing::TempDir::ForOtherUsers{}};
  testing::write_file(dir / "a.txt", "x");
  ::chmod((dir / "a.txt").c_str(), 0644);
  EXPECT_EQ(testing::with_permissions_binding([&] { return ::access((dir / "a.txt").c_str(), R_OK) == 0 ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace kestrune::platform
