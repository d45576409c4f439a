// A renaming killed halfway, then the program started as a seller starts it:
// before any page is opened, every photo is back under its old or its new
// name, none is left under a hidden temporary name, and the main window's log
// says in words how many went back into which folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acceptance/program_run.h"
#include "support/leftover_child.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InterruptedRename, TheNextStartPutsEveryPhotoBackAndItsLogSaysWhere) {
  testing::ProgramRun run(KESTRUNE_DRIVEN_APP_BINARY);
  ASSERT_TRUE(run.display_ok());
  const fs::path shop = run.dir() / "home" / "店铺主图", gifts = run.dir() / "home" / "赠品图";
  // Numbered from 2, each new name of the first folder is the next photo's
  // old one: the photos still hidden there can only go forward. The second
  // folder's go back.
  std::vector<std::string> args = {"rename", "300", "图片", "2"};
  std::map<std::string, fs::path> expected;  // content -> where it must end
  for (int i = 1; i <= 1000; ++i) {
    const fs::path photo = shop / fmt::format("图片{:05}.jpg", i);
    testing::write_file(photo, "shop " + std::to_string(i));
    args.push_back(photo.string());
    expected["shop " + std::to_string(i)] = shop / fmt::format("图片{:05}.jpg", i + 1);
  }
  for (int i = 1; i <= 200; ++i) {
    const fs::path photo = gifts / fmt::format("赠品 {}.png", i);
    testing::write_file(photo, "gift " + std::to_string(i));
    args.push_back(photo.string());
    expected["gift " + std::to_string(i)] = photo;
  }
  auto on_disk = [&] {
    std::map<std::string, fs::path> now;
    for (const fs::path& folder : {shop, gifts})
      for (const auto& e : fs::directory_iterator(folder)) now[testing::read_file(e.path())] = e.path();
    return now;
  };
  auto hidden = [&] {
    std::size_t n = 0;
    for (const auto& [content, path] : on_disk()) n += path.filename().string().starts_with(".qvrn_rename_");
    return n;
  };
  {
    // The child renames with the program's per-user folder, where its journal goes.
    testing::EnvGuard env;
    env.set("LOCALAPPDATA", (run.dir() / "local").string());
    testing::LeftoverChild child;
    testing::start_leftover_child(child, KESTRUNE_LEFTOVER_CHILD, args);
    child.kill();
  }
  ASSERT_EQ(hidden(), 900u);

  const pid_t pid = run.start();
  const auto window = run.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  const std::string shop_line =
      "已恢复上次中断的批量重命名：700 张图片已恢复到 " + shop.string() + "（原名 0 张，新名 700 张）";
  const std::string gift_line =
      "已恢复上次中断的批量重命名：200 张图片已恢复到 " + gifts.string() + "（原名 200 张，新名 0 张）";
  std::string log;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end && log.find(gift_line) == std::string::npos) {
    log = run.drive("log", 30s).value_or("");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(log.find(shop_line), std::string::npos) << log;
  EXPECT_NE(log.find(gift_line), std::string::npos) << log;
  EXPECT_EQ(log.find("错误代码"), std::string::npos) << log;
  EXPECT_EQ(hidden(), 0u);
  const auto now = on_disk();
  EXPECT_EQ(now.size(), expected.size());
  std::size_t misplaced = 0;
  for (const auto& [content, path] : now) misplaced += !expected.count(content) || expected.at(content) != path;
  EXPECT_EQ(misplaced, 0u);

  ASSERT_TRUE(run.close_window(*window));
  EXPECT_EQ(run.wait_exit(pid, 60s), 0);
}

}  // namespace
}  // namespace kestrune
