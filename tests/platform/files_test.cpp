#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/platform_error.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RenameNoReplace, MovesOnlyIntoAFreeName) {
  TempDir tmp;
  const fs::path from = tmp / "a.part";
  const fs::path to = tmp / "a.mp4";
  write_file(from, "new");
  ASSERT_FALSE(fs::exists(to));
  // Another writer takes the name after the caller looked.
  write_file(to, "theirs");
  EXPECT_FALSE(rename_no_replace(from, to));
  EXPECT_EQ(read_file(to), "theirs");
  EXPECT_EQ(read_file(from), "new");

  // A folder or a dangling link counts as taken as well.
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(rename_no_replace(from, tmp / "dir"));
  fs::create_symlink(tmp / "nowhere", tmp / "link");
  EXPECT_FALSE(rename_no_replace(from, tmp / "link"));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  fs::remove(to);
  EXPECT_TRUE(rename_no_replace(from, to));
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(RenameNoReplace, OtherFailuresCarryTheirErrno) {
  TempDir tmp;
  try {
    rename_no_replace(tmp / "missing", tmp / "b");
    FAIL() << "no failure";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.os_error(), ENOENT);
  }
}

}  // namespace
}  // namespace kestrune::platform
