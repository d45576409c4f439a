#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_error.h"
#include "support/test_support.h"
#include "wait_until.h"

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

// Inside an open folder: the names are taken in that folder, and a taken one
// is refused as by the path form; a swap exchanges two names whole.
TEST(RenameNoReplace, WithinAnOpenFolderAndSwapped) {
  TempDir tmp;
  write_file(tmp / "a.tmp", "new");
  write_file(tmp / "a.jpg", "theirs");
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_FALSE(rename_no_replace_at(dir, "a.tmp", dir, "a.jpg"));
  EXPECT_EQ(read_file(tmp / "a.jpg"), "theirs");
  if (exchange_names_at(dir, "a.tmp", "a.jpg")) {
    EXPECT_EQ(read_file(tmp / "a.jpg"), "new");
    EXPECT_EQ(read_file(tmp / "a.tmp"), "theirs");
  }
  EXPECT_TRUE(rename_no_replace_at(dir, "a.tmp", dir, "b.jpg"));
  EXPECT_FALSE(fs::exists(tmp / "a.tmp"));
  try {
    exchange_names_at(dir, "a.tmp", "a.jpg");
    FAIL() << "no failure";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.os_error(), ENOENT);
  }
  ::close(dir);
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

TEST(CopyNoReplace, CopiesContentTimesAndModeIntoAFreeNameOnly) {
  TempDir tmp;
  const fs::path from = tmp / "照片.JPG";
  std::string bytes(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  write_file(from, bytes);
  ASSERT_EQ(::chmod(from.c_str(), 0444), 0);
  const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  const fs::path to = tmp / "copy.jpg";
  ASSERT_TRUE(copy_no_replace(from, to));
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);  // before reading it moves the access time
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(read_file(to), bytes);
  EXPECT_EQ(read_file(from), bytes);

  // A taken name, whatever stands there, is left alone.
  write_file(tmp / "theirs.jpg", "theirs");
  EXPECT_FALSE(copy_no_replace(from, tmp / "theirs.jpg"));
  EXPECT_EQ(read_file(tmp / "theirs.jpg"), "theirs");
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(copy_no_replace(from, tmp / "dir"));
  fs::create_symlink(tmp / "nowhere", tmp / "link");
  EXPECT_FALSE(copy_no_replace(from, tmp / "link"));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(CopyNoReplace, FailuresCarryTheirErrnoAndLeaveNoTarget) {
  TempDir tmp;
  try {
    copy_no_replace(tmp / "missing.jpg", tmp / "b.jpg");
    FAIL() << "no failure";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.os_error(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(tmp / "b.jpg"));
  // A folder cannot be read as a file: the created target goes again.
  fs::create_directory(tmp / "src");
  EXPECT_THROW(copy_no_replace(tmp / "src", tmp / "c.jpg"), PlatformError);
  EXPECT_FALSE(fs::exists(tmp / "c.jpg"));
}

// Tasks that name their journals in one folder at once: those that ask while a
// flush of the folder is under way share the next flush, and none returns
// before a flush that began after it asked.
TEST(SyncFolder, CallersDuringAFlushShareTheNextOneThatBeganAfterThem) {
  TempDir dir;
  const fs::path folder = dir.path();
  constexpr int kLate = 3;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  set_folder_flush_hook([&] {
    if (++started == 1) testing::wait_until([&] { return release.load(); });
  });
  std::atomic<std::uint64_t> flushes{0};
  auto flush = [&](std::atomic<int>* began_before_return) {
    const std::uint64_t before = thread_disk_flushes();
    sync_folder(folder);
    if (began_before_return) *began_before_return = started.load();
    flushes += thread_disk_flushes() - before;
  };
  std::thread first(flush, nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return started.load() == 1; }));
  std::vector<std::atomic<int>> seen(kLate);
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) late.emplace_back(flush, &seen[static_cast<std::size_t>(i)]);
  const bool all_asked =
      testing::wait_until([&] { return folder_flush_requests(folder) == 1 + kLate; });
  release = true;
  first.join();
  for (std::thread& t : late) t.join();
  set_folder_flush_hook({});
  ASSERT_TRUE(all_asked);
  EXPECT_EQ(flushes.load(), 2u) << "the flush under way, then one for the three that asked meanwhile";
  EXPECT_EQ(started.load(), 2);
  for (int i = 0; i < kLate; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 2) << i;

  // On its own a caller flushes at once, and the folder's record goes with it.
  const std::uint64_t before = thread_disk_flushes();
  sync_folder(folder);
  EXPECT_EQ(thread_disk_flushes() - before, 1u);
  EXPECT_EQ(folder_flush_requests(folder), 0u);
}

}  // namespace
}  // namespace kestrune::platform
