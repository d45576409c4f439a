// The output folder's image list: which files it takes, which folders it
// walks, and its order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "catalog/output_index.h"
#include "core/json_text.h"
#include "core/made_works.h"
#include "support/test_support.h"

namespace kestrune::catalog {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempDir;

// A file whose modification time is `seconds` after the epoch.
void touch(const fs::path& file, long seconds, long nanoseconds = 0) {
  fs::create_directories(file.parent_path());
  kestrune::testing::write_file(file, "");
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::vector<std::string> names_of(const std::vector<std::string>& paths, const fs::path& root) {
  std::vector<std::string> names;
  for (const std::string& p : paths) names.push_back(fs::path(p).lexically_relative(root).generic_string());
  return names;
}

TEST(OutputIndexScan, SuffixesAndIgnoredNames) {
  TempDir dir;
  struct Case {
    std::string name;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"photo.PNG", true},          {"a.JPEG", true},   {"b.jpg", true},       {"c.WebP", true},
      {"x.tar.png", true},          {"a.gif", false},   {"a.bmp", false},      {"a.avif", false},
      {".png", false},              {"png", false},     {"d.png.", false},     {"App_Icon.png", true},
      {"app_icon.png", false},      {"ouster.png", false}, {"sidebar_slogan.png", false},
      {"header_icon.png", false},   {"earthmenu.png", false}, {"table_runner_half_structure.png", false},
  };
  long t = 1000;
  for (const Case& c : cases) touch(dir / c.name, t++);
  for (const Case& c : cases) EXPECT_EQ(is_indexed_image_name(c.name), c.listed) << c.name;

  std::vector<std::string> expected;
  for (auto it = cases.rbegin(); it != cases.rend(); ++it)
    if (it->listed) expected.push_back(it->name);  // newest first
  EXPECT_EQ(names_of(scan_images(dir.path().string()), dir.path()), expected);
}

TEST(OutputIndexScan, SkippedFoldersAtEveryDepthButNotTheRoot) {
  TempDir dir;
  const fs::path root = dir / "assets";  // the walked folder itself may carry the name
  touch(root / "top.png", 10);
  touch(root / "assets" / "hidden1.png", 20);
  touch(root / "ui_assets" / "hidden2.png", 20);
  touch(root / "Assets" / "shown1.png", 30);
  touch(root / "a" / "b" / "assets" / "deep" / "hidden3.png", 40);
  touch(root / "a" / "b" / "ui_assets" / "hidden4.png", 40);
  touch(root / "a" / "b" / "c" / "shown2.jpg", 50);
  touch(root / "a" / "UI_assets" / "shown3.webp", 60);

  EXPECT_EQ(names_of(scan_images(root.string()), root),
            (std::vector<std::string>{"a/UI_assets/shown3.webp", "a/b/c/shown2.jpg", "Assets/shown1.png", "top.png"}));
}

// The photos an interrupted batch gathered and its record folder are no works:
// the galleries must never show a source photo as a result.
TEST(OutputIndexScan, UnfinishedPhotoFoldersAndRecordFoldersAreNoWorks) {
  TempDir dir;
  const fs::path root = dir / "输出";
  touch(root / "生成图片_1" / "杯子_1.jpg", 10);
  touch(root / "未完成图片_20250301_142530" / ".qvrn_unfinished", 20);
  touch(root / "未完成图片_20250301_142530" / "花瓶.png", 20);
  touch(root / "未完成图片_20250301_142530" / "子" / "盘子.png", 20);
  // The marker, not the name, makes the folder one of gathered photos.
  touch(root / "a" / "原图" / ".qvrn_unfinished", 30);
  touch(root / "a" / "原图" / "碗.webp", 30);
  touch(root / "未完成图片_手动" / "成品.png", 40);
  touch(root / "KestruneAI任务记录" / "预览.png", 50);
  touch(root / "sub" / "KestruneAI任务记录" / "预览.png", 50);
  EXPECT_EQ(names_of(scan_images(root.string()), root),
            (std::vector<std::string>{"未完成图片_手动/成品.png", "生成图片_1/杯子_1.jpg"}));
  // A root the user chose is walked whatever it holds.
  const fs::path gathered = root / "未完成图片_20250301_142530";
  EXPECT_EQ(names_of(scan_images(gathered.string()), gathered),
            (std::vector<std::string>{"花瓶.png", "子/盘子.png"}));
}

TEST(OutputIndexScan, LinksToFoldersAndFilesAndBrokenLinks) {
  TempDir dir;
  const fs::path root = dir / "out";
  const fs::path elsewhere = dir / "elsewhere";
  touch(elsewhere / "inside.png", 100);
  touch(elsewhere / "target.jpg", 200);
  touch(root / "own.png", 150);
  fs::create_directory_symlink(elsewhere, root / "linked_folder");
  fs::create_directory_symlink(elsewhere, root / "album.png");  // a folder, whatever its name says
  fs::create_symlink(elsewhere / "target.jpg", root / "linked.png");
  fs::create_symlink(dir / "missing.png", root / "broken.png");
  // The link itself is newer than its target; the target's time counts.
  const struct timespec link_times[2] = {{900, 0}, {900, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "linked.png").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(names_of(scan_images(root.string()), root), (std::vector<std::string>{"linked.png", "own.png"}));
}

TEST(OutputIndexScan, EqualTimesKeepTheWalkOrderAndPathsKeepTheRootAsGiven) {
  TempDir dir;
  const fs::path root = dir / "out";
  touch(root / "sub1" / "deeper" / "d.png", 500);
  touch(root / "sub1" / "s1.png", 500);
  touch(root / "sub2" / "s2.png", 500);
  touch(root / "own.png", 500);
  // Enough equal times that an unstable sort would show.
  for (int i = 0; i < 24; ++i) {
    touch(root / ("same" + std::to_string(i) + ".png"), 500);
    touch(root / "sub2" / ("same" + std::to_string(i) + ".jpg"), 500);
  }
  touch(root / "older.png", 499, 999'999'999);
  touch(root / "newest.png", 500, 1);

  // The walk order of one folder is the listing order; read it the same way.
  auto listing = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  };
  std::vector<std::string> walk;
  std::function<void(const fs::path&, const std::string&)> visit = [&](const fs::path& folder,
                                                                      const std::string& prefix) {
    for (const std::string& name : listing(folder))
      if (!fs::is_directory(folder / name) && name != "newest.png" && name != "older.png") walk.push_back(prefix + name);
    for (const std::string& name : listing(folder))
      if (fs::is_directory(folder / name)) visit(folder / name, prefix + name + "/");
  };
  visit(root, "");
  std::vector<std::string> expected{"newest.png"};
  expected.insert(expected.end(), walk.begin(), walk.end());
  expected.push_back("older.png");
  EXPECT_EQ(names_of(scan_images(root.string()), root), expected);

  // A trailing separator stays, and only one separator joins.
  const std::vector<std::string> with_slash = scan_images(root.string() + "/");
  ASSERT_FALSE(with_slash.empty());
  EXPECT_EQ(with_slash.front(), root.string() + "/newest.png");
  const std::vector<std::string> without = scan_images(root.string());
  EXPECT_EQ(without.front(), root.string() + "/newest.png");
}

TEST(OutputIndexScan, BlankMissingAndUnreadableRoots) {
  TempDir dir;
  EXPECT_TRUE(scan_images("").empty());
  EXPECT_TRUE(scan_images(" \t\u3000").empty());
  EXPECT_TRUE(scan_images((dir / "missing").string()).empty());
  touch(dir / "file.png", 1);
  EXPECT_TRUE(scan_images((dir / "file.png").string()).empty());

  if (::geteuid() != 0) {  // root reads any folder
    touch(dir / "locked" / "inside.png", 2);
    touch(dir / "open.png", 3);
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_EQ(names_of(scan_images(dir.path().string()), dir.path()),
              (std::vector<std::string>{"open.png", "file.png"}));
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

// The works list: what the program noted as made, or what a batch record in
// the folder names as saved by an older run; never the seller's own photos.
TEST(OutputIndexScan, TheWorksListHoldsOnlyMadePictures) {
  TempDir dir;
  kestrune::testing::EnvGuard env;
  env.set("LOCALAPPDATA", (dir / "local").string());
  const fs::path root = dir / "out";
  touch(root / "made.png", 300);
  touch(root / "older_run.jpg", 200);
  touch(root / "sub" / "photo.png", 400);
  touch(root / "seller.jpg", 500);
  record_made_work(root / "made.png");
  kestrune::testing::write_file(root / "KestruneAI任务记录" / "任务_1.json",
                                ojson{{"completed", {{"k1", {{"output_path", (root / "older_run.jpg").string()}}},
                                                     {"k2", {{"output_path", 7}}}}}}
                                    .dump());
  kestrune::testing::write_file(root / "KestruneAI任务记录" / "damaged.json", "{");
  EXPECT_EQ(names_of(scan_made_images(root.string()), root), (std::vector<std::string>{"made.png", "older_run.jpg"}));
  EXPECT_EQ(scan_images(root.string()).size(), 4u);
}

}  // namespace
}  // namespace kestrune::catalog
