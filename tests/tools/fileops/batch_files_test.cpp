// The batch tools' rules before any file is touched: order, collection,
// output folders, settings and free names.
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.h"
#include "tools/fileops/batch_files.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {
namespace {

using testing::TempDir;
using testing::write_file;

std::vector<std::string> names(const std::vector<fs::path>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.filename().string());
  return out;
}

TEST(BatchNaturalOrder, SortsByNameStably) {
  const std::string forty(40, '9');
  const struct {
    std::vector<std::string> listed, sorted;
  } cases[] = {
      {{"IMG11.png", "img10.png", "img9.png"}, {"img9.png", "img10.png", "IMG11.png"}},
      {{"图１０.png", "图９.png"}, {"图９.png", "图１０.png"}},
      {{"a.jpg", "1.jpg"}, {"1.jpg", "a.jpg"}},
      {{"a.jpg", "a1.jpg"}, {"a1.jpg", "a.jpg"}},
      {{"a007.png", "a7.png"}, {"a007.png", "a7.png"}},
      {{"a7.png", "a007.png"}, {"a7.png", "a007.png"}},
      {{"B.jpg", "a.jpg"}, {"a.jpg", "B.jpg"}},
      {{"x" + forty + "1.png", "x" + forty + ".png", "x2.png"}, {"x2.png", "x" + forty + ".png", "x" + forty + "1.png"}},
      {{"Straße2.png", "STRASSE1.png"}, {"STRASSE1.png", "Straße2.png"}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> items;
    // Folders do not count: only the last component is compared.
    for (std::size_t i = 0; i < c.listed.size(); ++i) items.push_back(fs::u8path(i % 2 ? "a" : "b") / fs::u8path(c.listed[i]));
    sort_natural(items);
    EXPECT_EQ(names(items), c.sorted) << c.listed[0];
  }
}

TEST(BatchSuffix, ReadsTheLastDotOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {".png", ""}, {"a.", ""}, {"x.jpeg.txt", ".txt"}, {"PHOTO.JPG", ".JPG"}, {"a.b.png", ".png"}, {"noext", ""}};
  for (const auto& [name, suffix] : cases) EXPECT_EQ(name_suffix(name), suffix) << name;
}

class BatchCollection : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  void SetUp() override {
    fs::create_directories(src / "a");
    fs::create_directories(src / "b");
    for (const char* name : {"a/10.png", "b/2.png", ".hidden.png", "PHOTO.JPG", ".png", "x.jpeg.txt", "c.gif"})
      write_file(src / name, "x");
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere/deep.png", "x");
    fs::create_directory_symlink(dir / "elsewhere", src / "linked");
  }
};

TEST_F(BatchCollection, RenameWalksEveryFolderButLinks) {
  const auto items = list_batch_items(BatchListing::images_at_any_depth, src, src);
  EXPECT_EQ(names(items), (std::vector<std::string>{"2.png", "10.png", ".hidden.png", "c.gif", "PHOTO.JPG"}));
  EXPECT_EQ(items[0], src / "b/2.png");
  EXPECT_EQ(items[1], src / "a/10.png");
}

TEST_F(BatchCollection, OtherModesTakeDirectImagesOutsideTheOutput) {
  const struct {
    fs::path output;
    std::vector<std::string> expected;
  } cases[] = {
      {src, {".hidden.png", "c.gif", "PHOTO.JPG"}},
      {src / "out", {".hidden.png", "c.gif", "PHOTO.JPG"}},
      {dir.path(), {}},
      {dir / "other", {".hidden.png", "c.gif", "PHOTO.JPG"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(list_batch_items(BatchListing::images_here, src, c.output)), c.expected) << c.output;
  EXPECT_EQ(empty_listing_text(BatchListing::images_here), "文件夹内没有支持的图片。");
  EXPECT_THROW(list_batch_items(BatchListing::images_here, dir / "missing", dir / "out"), fs::filesystem_error);
}

TEST_F(BatchCollection, FolderGroupingTakesPlainChildFolders) {
  fs::create_directories(src / "图片分组_abc");
  fs::create_directories(src / "文件夹分组_abc");
  fs::create_directories(src / "a10");
  fs::create_directories(src / "a9");
  EXPECT_EQ(names(list_batch_items(BatchListing::folders_here, src, src)),
            (std::vector<std::string>{"a", "a9", "a10", "b"}));
  EXPECT_TRUE(list_batch_items(BatchListing::folders_here, src / "a", src / "a").empty());
  EXPECT_EQ(empty_listing_text(BatchListing::folders_here), "当前目录中没有可归类的文件夹。");
  EXPECT_EQ(empty_listing_text(BatchListing::images_here), "文件夹内没有支持的图片。");
}

TEST(BatchOutputs, CircleAndRunnerFolders) {
  TempDir dir;
  fs::create_directories(dir / "src");
  EXPECT_EQ(circle_output(dir / "src", dir / "src"), dir / "src" / "圆形顶格调整完成");
  EXPECT_EQ(circle_output(dir / "src", dir / "src/./"), dir / "src" / "圆形顶格调整完成");
  EXPECT_EQ(circle_output(dir / "src", dir / "out"), dir / "out");

  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::string stamp = runner_stamp(now);
  ASSERT_EQ(stamp.size(), 22u);
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(stamp[15], '_');
  const fs::path first = runner_task_folder("/d/out", stamp);
  EXPECT_EQ(first, fs::u8path("/d/out/桌旗任务_" + stamp));
  const std::string next = runner_stamp(now + microseconds(1));
  EXPECT_EQ(runner_task_folder(first, next), fs::u8path("/d/out/桌旗任务_" + next));
  EXPECT_EQ(runner_task_folder(fs::u8path("/d/out/桌旗任务_x/"), next), fs::u8path("/d/out/桌旗任务_" + next));
}

TEST(BatchSettings, GroupCountsAndConcurrency) {
  const std::pair<std::string, std::optional<long long>> counts[] = {
      {" 5 ", 5}, {"1", 1}, {"0", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, count] : counts) EXPECT_EQ(group_count_setting(text), count) << text;
  const std::pair<long long, int> workers[] = {{0, 20}, {35, 20}, {-3, 1}, {1, 1}, {7, 7}};
  for (const auto& [value, count] : workers) EXPECT_EQ(runner_concurrency(value), count) << value;
}

TEST(BatchSettings, ResizeEntriesAndRanges) {
  const struct {
    std::string mode, width, height, percent;
    bool parsed, valid;
  } cases[] = {
      {"指定宽高", "800", "", "", true, false},     {"指定宽高", "800", "0", "", true, false},
      {"指定宽高", "800", "-1", "", true, false},   {"指定宽高", "800", "800.5", "", false, false},
      {"指定宽高", "800", "600", "abc", true, true}, {"按百分比", "x", "y", "", true, true},
      {"按百分比", "", "", "0", true, false},        {"按百分比", "", "", "10000", true, true},
      {"按百分比", "", "", "10000.5", true, false},  {"按百分比", "", "", "12.5", true, true},
      {"按百分比", "", "", "abc", false, false},
  };
  for (const auto& c : cases) {
    const auto settings = read_resize_settings(c.mode, c.width, c.height, c.percent, true);
    ASSERT_EQ(settings.has_value(), c.parsed) << c.mode << c.width << c.height << c.percent;
    if (settings) {
      EXPECT_EQ(resize_settings_valid(*settings), c.valid) << c.mode << c.width << c.height << c.percent;
    }
  }
  EXPECT_EQ(read_resize_settings("按百分比", "", "", "", false)->percent, 100);
}

TEST(BatchSettings, ResizeArithmetic) {
  const struct {
    ResizeSettings settings;
    int w, h;
    PixelSize expected;
  } cases[] = {
      {{"按百分比", 0, 0, 50, true}, 5, 3, {2, 2}},
      {{"按百分比", 0, 0, 1, true}, 20, 20, {1, 1}},
      {{"按百分比", 0, 0, 50, true}, 7, 5, {4, 2}},
      {{"指定宽高", 1000, 1000, 100, true}, 4000, 3000, {1000, 750}},
      {{"指定宽高", 1000, 1000, 100, false}, 4000, 3000, {1000, 1000}},
      {{"指定宽高", 8000, 8000, 100, true}, 4000, 3000, {8000, 6000}},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_target(c.settings, c.w, c.h), c.expected) << c.w << "x" << c.h;
  EXPECT_THROW(resize_target({"指定宽高", 0, 10, 100, true}, 4, 4), ValueError);
}

TEST(BatchNames, UniqueTargetPassesOverTakenNames) {
  TempDir dir;
  EXPECT_EQ(unique_target(dir / "a.jpg"), dir / "a.jpg");
  fs::create_directory(dir / "a.jpg");
  EXPECT_EQ(unique_target(dir / "a.jpg"), dir / "a_2.jpg");
  write_file(dir / "a_2.jpg", "x");
  EXPECT_EQ(unique_target(dir / "a.jpg"), dir / "a_3.jpg");
  fs::create_symlink(dir / "nowhere", dir / "a_3.jpg");
  EXPECT_EQ(unique_target(dir / "a.jpg"), dir / "a_4.jpg");
}

}  // namespace
}  // namespace kestrune::tools
