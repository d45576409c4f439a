// Opening a file with the desktop's default application while learning how
// the opener ended, against a fake xdg-open on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform_error.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "wait_until.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

TEST(DefaultApplicationStatus, TheOpenersStatusReachesTheCallbackOnAnotherThread) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  // Records its arguments and ends the way its first argument's file says.
  write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$KESTRUNE_FAKE_OPEN\"\n"
             "case \"$1\" in *kill*) kill -9 $$;; esac\nexit $(cat \"$1\")\n");
  // The script must be executable to be started from PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path record = tmp / "opened";
  EnvGuard env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin").set("KESTRUNE_FAKE_OPEN", record.string());

  struct Case {
    std::string name;
    std::string content;  // the status the fake exits with
    // A normal end gives the exit code, a signal gives 128 plus its number. For kill.mp4 the
    // script kills itself with signal 9 before it reads the "0", hence 137.
    int expected;
  } cases[] = {{"ok.mp4", "0", 0}, {"-no app.mov", "4", 4}, {"missing.webm", "2", 2}, {"kill.mp4", "0", 128 + 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / c.name, c.content);
    // Drops the record of the case before, so the one read below belongs to this case.
    fs::remove(record);
    // No case expects -100, so it stands for a callback that has not run yet.
    std::atomic<int> status{-100};
    std::atomic<bool> same_thread{true};
    const auto caller = std::this_thread::get_id();
    open_with_default_app_reporting(tmp / c.name, [&](int s) {
      // Stored before status, because the waiting test goes on as soon as status changes and then
      // reads this.
      same_thread = std::this_thread::get_id() == caller;
      status = s;
    });
    ASSERT_TRUE(wait_until([&] { return status != -100; }));
    EXPECT_EQ(status, c.expected);
    EXPECT_FALSE(same_thread);
    // The script writes its record before it ends, so the record is complete once the status has
    // arrived. The full path keeps the name with a leading dash from looking like an option.
    EXPECT_EQ(read_file(record), "1\n" + (tmp / c.name).string() + "\n");
  }

  env.set("PATH", (tmp / "empty").string());
  bool called = false;
  // An opener that cannot be started is reported by the exception alone, and the callback stays
  // uncalled.
  EXPECT_THROW(open_with_default_app_reporting(tmp / "ok.mp4", [&](int) { called = true; }), PlatformError);
  EXPECT_FALSE(called);
}

TEST(DefaultApplicationStatus, EveryFailureStatusHasAText) {
  // 137 is above 128 and is told as signal 137 - 128 = 9, while 1 and 7 are shown as plain exit
  // codes.
  struct Case {
    int status;
    const char* piece;
  } cases[] = {{1, "退出码 1"}, {2, "文件不存在"}, {3, "找不到"}, {4, "没有可以打开"}, {7, "退出码 7"}, {137, "信号 9"}};
  for (const auto& c : cases) {
    const std::string text = default_app_failure_text(c.status);
    EXPECT_NE(text.find(c.piece), std::string::npos) << c.status << ": " << text;
  }
}

TEST(OpenFolder, OnlyAnExistingFolderReachesTheOpenerAsOneAbsoluteArgument) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$KESTRUNE_FAKE_OPEN\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path record = tmp / "opened";
  EnvGuard env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin").set("KESTRUNE_FAKE_OPEN", record.string());
  fs::create_directories(tmp / "照片 一");
  write_file(tmp / "a.jpg", "x");
  const fs::path before = fs::current_path();
  // The cases use relative paths, so they resolve against this folder. The working folder belongs
  // to the whole process and is put back at the end.
  fs::current_path(tmp.path());
  struct Case {
    fs::path path;
    // A file, a missing name and an empty path are refused; the empty one does not stand for the
    // current folder.
    bool opens;
  } cases[] = {{"照片 一", true}, {"a.jpg", false}, {"missing", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    fs::remove(record);
    std::atomic<int> status{-100};
    // The return value tells at once whether the path was accepted; the opener's own status comes
    // later through the callback.
    EXPECT_EQ(open_folder(c.path, [&](int s) { status = s; }), c.opens);
    if (!c.opens) continue;
    ASSERT_TRUE(wait_until([&] { return status != -100; }));
    // The relative name has become a full path, and its space has not split it in two.
    EXPECT_EQ(read_file(record), "1\n" + (tmp / "照片 一").string() + "\n");
  }
  fs::current_path(before);
  // The opened folder's record was removed when the next case began, so a file here would mean
  // that a refused path reached the opener.
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace kestrune::platform
