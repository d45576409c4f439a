// Grouping into numbered folders over real folders.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "support/test_support.h"
#include "tools/fileops/folder_names.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/fileops/image_grouping.h"

namespace kestrune::tools {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each file holds its own number as text, so img7.JPG contains "7" and a test can tell from the
// content which source ended up where. The folder must already exist. The list runs in numeric
// order, which is also the order the groups are expected to fill in.
std::vector<fs::path> images(const fs::path& folder, int n) {
  std::vector<fs::path> list;
  for (int i = 1; i <= n; ++i) {
    list.push_back(folder / fmt::format("img{}.JPG", i));
    write_file(list.back(), std::to_string(i));
  }
  return list;
}

TEST(GroupImages, SevenByThreeFillTwoGroupsAndAThird) {
  TempDir root;
  const auto list = images(root.path(), 7);
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  // Neither "out" nor "deeper" exists yet, so the call has to create the whole path. Seven images
  // at three per folder give groups of 3, 3 and 1.
  const auto [done, destination] = group_images(list, root / "out" / "deeper", 3, nullptr,
                                                [&](std::size_t d, std::size_t t) { calls.emplace_back(d, t); });
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(destination.parent_path(), root / "out" / "deeper");
  const std::string name = destination.filename().string();
  ASSERT_EQ(name.rfind("图片分组_", 0), 0u);
  // The prefix is measured in bytes, as its characters take several bytes each in UTF-8; the
  // remainder is then exactly the ten-digit hex suffix.
  const std::string hex = name.substr(std::string("图片分组_").size());
  EXPECT_EQ(hex.size(), 10u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(names_in(destination), (std::set<std::string>{"分组_0001", "分组_0002", "分组_0003"}));
  EXPECT_EQ(names_in(destination / "分组_0001"), (std::set<std::string>{"img1.JPG", "img2.JPG", "img3.JPG"}));
  EXPECT_EQ(names_in(destination / "分组_0002"), (std::set<std::string>{"img4.JPG", "img5.JPG", "img6.JPG"}));
  EXPECT_EQ(names_in(destination / "分组_0003"), (std::set<std::string>{"img7.JPG"}));
  EXPECT_EQ(read_file(destination / "分组_0003" / "img7.JPG"), "7");
  // Progress is reported once per image, and the last report has done equal to total.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls.back(), (std::pair<std::size_t, std::size_t>{7, 7}));
}

TEST(GroupImages, CountBelowOneCreatesNothing) {
  TempDir root;
  const auto list = images(root.path(), 2);
  for (long long count : {0LL, -3LL}) {
    try {
      group_images(list, root / "out", count);
      FAIL() << count;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "每个文件夹张数必须大于0");
    }
  }
  // The count is checked before any folder is made, so even the output folder is absent after the
  // refusal.
  EXPECT_FALSE(fs::exists(root / "out"));
}

TEST(GroupImages, EmptyListAndEarlyStopLeaveAnEmptyGroupingFolder) {
  TempDir root;
  const auto list = images(root.path(), 3);
  platform::StopEvent stop;
  // The stop is set before the call, so the run ends ahead of its first move and its first
  // progress report.
  stop.set();
  bool called = false;
  auto progress = [&](std::size_t, std::size_t) { called = true; };
  const auto empty = group_images({}, root.path(), 2, nullptr, progress);
  const auto stopped = group_images(list, root.path(), 2, &stop, progress);
  for (const auto& [done, destination] : {empty, stopped}) {
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(fs::is_empty(destination));
  }
  // Both calls write into the same root, yet each gets a grouping folder of its own.
  EXPECT_NE(empty.second, stopped.second);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(list[0]), "1");
}

TEST(GroupImages, SetFoldersMoveWholeLinksAsLinks) {
  TempDir root;
  fs::create_directories(root / "set_a");
  write_file(root / "set_a" / "1.png", "a");
  fs::create_directories(root / "elsewhere" / "set_b");
  write_file(root / "elsewhere" / "set_b" / "2.png", "b");
  // The link's target lies outside the list. Moving "linked" must carry only the link, leaving
  // set_b and its file where they are.
  fs::create_directory_symlink(root / "elsewhere" / "set_b", root / "linked");
  fs::create_directories(root / "图片分组_0123456789" / "分组_0001");
  const std::vector<fs::path> list = {root / "set_a", root / "linked", root / "图片分组_0123456789"};
  // With two per folder, set_a and the link fill 分组_0001 and the third item opens 分组_0002. The
  // last argument changes the prefix of the grouping folder to 文件夹分组_.
  const auto [done, destination] = group_images(list, root.path(), 2, nullptr, {}, "文件夹");
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(destination.filename().string().rfind("文件夹分组_", 0), 0u);
  EXPECT_EQ(read_file(destination / "分组_0001" / "set_a" / "1.png"), "a");
  EXPECT_TRUE(fs::is_symlink(destination / "分组_0001" / "linked"));
  EXPECT_EQ(read_file(root / "elsewhere" / "set_b" / "2.png"), "b");
  EXPECT_TRUE(fs::is_directory(destination / "分组_0002" / "图片分组_0123456789" / "分组_0001"));
}

TEST(GroupImages, RefusesToMoveTheOutputFolderOrOneAboveIt) {
  TempDir root;
  fs::create_directories(root / "shop" / "out");
  fs::create_directories(root / "other");
  for (const fs::path& item : {root / "shop", root / "shop" / "out"}) {
    try {
      // The harmless folder comes first in the list, so finding it still in place afterwards shows
      // that the whole list is checked before the first move.
      group_images({root / "other", item}, root / "shop" / "out", 1, nullptr, {}, "文件夹");
      FAIL() << item;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "不能把源目录自身或上级目录移入分组");
    }
  }
  EXPECT_TRUE(fs::is_directory(root / "other"));
  // The empty grouping folders stay; nothing was moved into them.
  std::size_t groupings = 0;
  for (const auto& e : fs::directory_iterator(root / "shop" / "out")) {
    EXPECT_TRUE(fs::is_empty(e.path()));
    ++groupings;
  }
  // Each refused call had already made its own grouping folder, and two items were tried.
  EXPECT_EQ(groupings, 2u);
  // Any other kind moves the items without that check.
  const auto [done, destination] = group_images({root / "other"}, root / "shop" / "out", 1);
  EXPECT_EQ(done, 1u);
}

TEST(GroupImages, TenThousandGroupsNameTheLastInFull) {
  TempDir root;
  const auto list = images(root.path(), 10000);
  const auto [done, destination] = group_images(list, root / "out", 1);
  EXPECT_EQ(done, 10000u);
  // Four digits are a minimum width, not a limit: group 9999 fills them exactly and group 10000
  // simply grows to five.
  EXPECT_EQ(read_file(destination / "分组_9999" / "img9999.JPG"), "9999");
  EXPECT_EQ(read_file(destination / "分组_10000" / "img10000.JPG"), "10000");
}

TEST(GroupImages, TargetMadeByAnotherProgramIsNeverReplaced) {
  TempDir root;
  const auto list = images(root.path(), 4);
  fs::path destination;
  try {
    group_images(list, root / "out", 3, nullptr, [&](std::size_t done, std::size_t) {
      // The report with done equal to 1 comes after img1 has moved and before img2 does, which is
      // the moment to occupy img2's place.
      if (done != 1) return;
      // The call ends by throwing and returns no path, so the destination is picked up here as the
      // single entry of "out".
      for (const auto& e : fs::directory_iterator(root / "out")) destination = e.path();
      // Another process writes the second item's place right before its move.
      const pid_t child = fork();
      if (child == 0) {
        // Mode "wx" fails if the file already exists, so exit status 0 proves that the child
        // itself created it. _exit skips the exit handlers and stream buffers inherited from the
        // test process; fclose has already flushed the text.
        FILE* f = fopen((destination / "分组_0001" / "img2.JPG").c_str(), "wx");
        _exit(f && fputs("theirs", f) >= 0 && fclose(f) == 0 ? 0 : 1);
      }
      int status = 0;
      // Waiting here ensures the file is complete before the callback returns and the second move
      // begins.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_EQ(status, 0);
    });
    FAIL() << "no collision";
  } catch (const FileExistsError& e) {
    EXPECT_EQ(e.message(), "目标图片已存在，未覆盖：" + (destination / "分组_0001" / "img2.JPG").string());
  }
  EXPECT_EQ(read_file(destination / "分组_0001" / "img2.JPG"), "theirs");
  // The collision ends the run without undoing it: img1 stays in its group, while img2 and the
  // images after it keep their original places.
  EXPECT_EQ(read_file(list[1]), "2");
  EXPECT_EQ(read_file(destination / "分组_0001" / "img1.JPG"), "1");
  EXPECT_EQ(read_file(list[2]), "3");
}

}  // namespace
}  // namespace kestrune::tools
