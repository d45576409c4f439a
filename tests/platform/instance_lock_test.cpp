/*
 * Checks a lock that one process at a time can hold under a given name: how the name becomes a
 * file name, which folder the file goes in, what a second attempt gets and what a failure reports.
 * acquire_instance_lock finds the folder through the environment, while acquire_instance_lock_at
 * takes a full path, which suits the forked child and the broken paths. No test releases a lock it
 * took, so those that take one work in a temporary folder of their own.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

const char kInstanceName[] = "Local\\Pelorin_Single_Instance_V1";

TEST(InstanceLock, FileNameFromTheInstanceName) {
  EXPECT_EQ(instance_lock_file_name(kInstanceName), "Local_Pelorin_Single_Instance_V1.lock");
  // Both kinds of slash become underscores and dots stay, so "a/../b" turns into one plain name
  // that cannot lead out of the lock folder.
  EXPECT_EQ(instance_lock_file_name("a/../b"), "a_.._b.lock");
}

TEST(InstanceLock, FolderIsTheRuntimeFolderElseRoaming) {
  TempDir tmp;
  fs::create_directories(tmp / "run");
  const std::string roaming = (tmp / "roaming").string();
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path expected;
  };
  // The runtime folder is used when it is an absolute path to an existing folder; each other case
  // ends at the APPDATA folder itself, with no subfolder added.
  const Case cases[] = {
      {"runtime folder", (tmp / "run").string(), tmp / "run"},
      {"runtime folder missing", (tmp / "gone").string(), roaming},
      {"runtime folder empty", "", roaming},
      {"runtime folder relative", "run", roaming},
      {"runtime folder unset", std::nullopt, roaming},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", c.runtime).set("APPDATA", roaming);
    EXPECT_EQ(instance_lock_dir(), c.expected);
  }
}

TEST(InstanceLock, LockFileIsPrivateAndNotInherited) {
  TempDir tmp;
  EnvGuard env;
  // Neither "roaming" nor "new" exists yet, so taking the lock has to create both levels first.
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("APPDATA", (tmp / "roaming" / "new").string());
  const std::string name = "Local\\Kestrune_Lock_Mode_Test";
  ASSERT_EQ(acquire_instance_lock(name).result, InstanceLockResult::acquired);
  const fs::path file = tmp / "roaming" / "new" / instance_lock_file_name(name);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The held descriptor is closed on exec, so child programs cannot keep it.
  bool seen = false;
  // Each entry here links to an open file, so the link that points at the lock file gives the
  // descriptor's number. A link that cannot be read yields an empty path and is skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    seen = true;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Without this the loop would pass with nothing checked if no descriptor matched.
  EXPECT_TRUE(seen);

  // Even this process cannot take it twice.
  EXPECT_EQ(acquire_instance_lock(name).result, InstanceLockResult::held_elsewhere);
}

TEST(InstanceLock, SecondProcessRefusedUntilTheFirstDies) {
  TempDir tmp;
  const fs::path file = tmp / instance_lock_file_name(kInstanceName);
  // The child reports its result through ready, and release only keeps it waiting.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    char c = acquire_instance_lock_at(file).result == InstanceLockResult::acquired ? 'A' : 'F';
    // _exit skips destructors and the test framework's teardown, so the child's copies of the
    // parent's objects clean up nothing.
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    // The parent never writes, so the child holds the lock here until it is killed. If the parent
    // process ends first, the read returns 0, because the child closed its own writing end.
    while (::read(release[0], &c, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Waits until the child has tried the lock, so the attempt below cannot come first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'A');

  InstanceLockOutcome refused = acquire_instance_lock_at(file);
  EXPECT_EQ(refused.result, InstanceLockResult::held_elsewhere);
  // Being refused is an ordinary result and carries no error text.
  EXPECT_EQ(refused.error, "");

  // A crash frees the lock as well as a normal end.
  ::kill(pid, SIGKILL);
  int status = 0;
  // kill only sends the signal; once the child is reaped its descriptors are closed and the lock
  // is gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(ready[0]);
  ::close(release[1]);

  // The killed child left the file behind, so a file that merely exists does not block a new
  // holder.
  EXPECT_EQ(acquire_instance_lock_at(file).result, InstanceLockResult::acquired);
}

TEST(InstanceLock, FailsWithTheReasonWhenNoLockFileCanBeMade) {
  TempDir tmp;
  write_file(tmp / "not-a-folder", "x");
  fs::create_directories(tmp / "a-folder.lock");
  struct Case {
    const char* what;
    fs::path file;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"parent is a file", tmp / "not-a-folder" / "x.lock", "路径中有一项不是文件夹"},
      {"lock path is a folder", tmp / "a-folder.lock", "这是一个文件夹，不是文件"},
  };
  if (::geteuid() != 0) {  // permissions do not stop root
    // Mode 0500 lets the owner list and enter the folder but not create a file in it.
    fs::create_directories(tmp / "read-only");
    ::chmod((tmp / "read-only").c_str(), 0500);
    cases.push_back({"folder not writable", tmp / "read-only" / "x.lock", "没有访问权限"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceLockOutcome out = acquire_instance_lock_at(c.file);
    EXPECT_EQ(out.result, InstanceLockResult::failed);
    EXPECT_EQ(out.error, "无法创建单实例锁文件：" + c.file.string() + "：" + c.reason);
  }

  // The same through the per-user folder when that folder cannot be made.
  EnvGuard env;
  // "sub" cannot be made below a plain file, and the message still names the lock file, not the
  // folder.
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("APPDATA", (tmp / "not-a-folder" / "sub").string());
  InstanceLockOutcome out = acquire_instance_lock(kInstanceName);
  EXPECT_EQ(out.result, InstanceLockResult::failed);
  EXPECT_EQ(out.error, "无法创建单实例锁文件：" +
                           (tmp / "not-a-folder" / "sub" / instance_lock_file_name(kInstanceName)).string() +
                           "：路径中有一项不是文件夹");
}

}  // namespace
}  // namespace kestrune::platform
