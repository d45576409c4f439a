// A renaming killed halfway, then the program started as a seller starts it:
// before any page is opened, every photo is back under its old or its new
// name, none is left under a hidden temporary name, and the main window's log
// says in words how many went back into which folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "acceptance/program_run.h"
#include "support/leftover_child.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(InterruptedRename, TheNextStartPutsEveryPhotoBackAndItsLogSaysWhere) {
  testing::ProgramRun run(KESTRUNE_DRIVEN_APP_BINARY);
  ASSERT_TRUE(run.display_ok());
  // The first folder's name is one that public wording would take for a host.
  const testing::HalfRenamedPhotos photos(run.dir() / "home" / "my.shop" / "店铺主图", 1000,
                                          run.dir() / "home" / "赠品图", 200, 300);
  {
    // The child renames with the program's per-user folder, where its journal goes.
    testing::EnvGuard env;
    env.set("LOCALAPPDATA", (run.dir() / "local").string());
    testing::LeftoverChild child;
    testing::start_leftover_child(child, KESTRUNE_LEFTOVER_CHILD, photos.child_args);
    child.kill();
  }
  ASSERT_EQ(photos.hidden(), 900u);

  const pid_t pid = run.start();
  const auto window = run.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  const std::string shop_line = testing::HalfRenamedPhotos::line(photos.shop, 0, 700, 1000, 300);
  const std::string gift_line = testing::HalfRenamedPhotos::line(photos.gifts, 200, 0);
  std::string log;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end && log.find(gift_line) == std::string::npos) {
    log = run.drive("log", 30s).value_or("");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(log.find(shop_line), std::string::npos) << log;
  EXPECT_NE(log.find(gift_line), std::string::npos) << log;
  EXPECT_EQ(log.find("错误代码"), std::string::npos) << log;
  // The page the program opens on says it, and so does a run log.
  const std::string notice = run.drive("home_notice", 30s).value_or("");
  EXPECT_NE(notice.find(shop_line), std::string::npos) << notice;
  EXPECT_NE(notice.find(gift_line), std::string::npos) << notice;
  std::string run_logs;
  for (const auto& e : std::filesystem::directory_iterator(run.runtime_dir() / "日志"))
    run_logs += testing::read_file(e.path());
  EXPECT_NE(run_logs.find(shop_line), std::string::npos) << run_logs;
  EXPECT_NE(run_logs.find(gift_line), std::string::npos) << run_logs;
  EXPECT_EQ(photos.hidden(), 0u);
  const auto now = photos.on_disk();
  EXPECT_EQ(now.size(), photos.expected.size());
  std::size_t misplaced = 0;
  for (const auto& [content, path] : now)
    misplaced += !photos.expected.count(content) || photos.expected.at(content) != path;
  EXPECT_EQ(misplaced, 0u);

  ASSERT_TRUE(run.close_window(*window));
  EXPECT_EQ(run.wait_exit(pid, 60s), 0);
}

}  // namespace
}  // namespace kestrune
