// The thumbnail views' arithmetic: columns, cells, snapshots, sources, the
// photo cache's pruning and the all-works page's paging; and the task page's
// progress mirror.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workspace/galleries/gallery_rules.h"

namespace kestrune::workspace::gallery {
namespace {

std::vector<std::string> numbered(size_t n, const std::string& prefix = "/out/") {
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) paths.push_back(prefix + std::to_string(i) + ".png");
  return paths;
}

TEST(GalleryRules, ColumnsOfTheThreeViews) {
  struct Case {
    int width, task, home, all;
  };
  const std::vector<Case> cases = {
      {1, 1, 2, 1},        {300, 1, 2, 1},     {500, 2, 2, 2},     {700, 4, 3, 3},
      {800, 4, 4, 3},      {1000, 5, 5, 4},    {1008, 5, 5, 5},    {1499, 8, 8, 7},
      {1500, 8, 12, 7},    {2600, 15, 12, 13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_preview_columns(c.width), c.task) << c.width;
    EXPECT_EQ(home_strip_columns(c.width), c.home) << c.width;
    EXPECT_EQ(all_works_columns(c.width), c.all) << c.width;
  }
  EXPECT_EQ(grid_cell(0, 3), (Cell{0, 0}));
  EXPECT_EQ(grid_cell(4, 3), (Cell{1, 1}));
  EXPECT_EQ(grid_cell(79, 3), (Cell{26, 1}));
  EXPECT_EQ(grid_cell(5, 1), (Cell{5, 0}));
}

TEST(GalleryRules, TaskPreviewSnapshot) {
  const std::vector<std::string> results = numbered(31);
  const TaskPreviewSnapshot s = task_preview_snapshot(results, 31, 801);
  ASSERT_EQ(s.paths.size(), 30u);
  EXPECT_EQ(s.paths.front(), "/out/1.png") << "the oldest of 31 is left out";
  EXPECT_EQ(s.paths.back(), "/out/30.png") << "the newest is the last tile";
  EXPECT_EQ(s.width_bucket, 20);

  // Same bucket, same snapshot; a new bucket or revision differs.
  EXPECT_EQ(task_preview_snapshot(results, 31, 819), s);
  EXPECT_NE(task_preview_snapshot(results, 31, 840), s);
  EXPECT_NE(task_preview_snapshot(results, 32, 801), s);
  // An unmapped frame counts as 300 px.
  EXPECT_EQ(task_preview_snapshot({}, 0, 1).width_bucket, 7);
  EXPECT_TRUE(task_preview_snapshot({}, 0, 1).paths.empty());
}

TEST(GalleryRules, HomeStripSourceAndOrder) {
  int asked = 0;
  const std::vector<std::string> index = numbered(100, "/out/idx");
  auto from_index = [&] {
    ++asked;
    return index;
  };
  // The live preview wins, its newest 36, shown newest first; the index is
  // not asked (asking may start a scan).
  const std::vector<std::string> results = numbered(40);
  const std::vector<std::string> source = home_strip_source(results, from_index);
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(source.size(), 36u);
  EXPECT_EQ(source.front(), "/out/4.png");
  const std::vector<std::string> shown = home_strip_display(source);
  EXPECT_EQ(shown.front(), "/out/39.png");
  EXPECT_EQ(shown.back(), "/out/4.png");

  // Without results: the index's first (newest) 36, the 36th newest first.
  const std::vector<std::string> fallback = home_strip_source({}, from_index);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(fallback.size(), 36u);
  EXPECT_EQ(home_strip_display(fallback).front(), "/out/idx35.png");
  EXPECT_EQ(home_strip_display(fallback).back(), "/out/idx0.png");

  // The raw width counts: one pixel rebuilds.
  EXPECT_NE(home_strip_snapshot(source, 3, 700), home_strip_snapshot(source, 3, 701));
  EXPECT_EQ(home_strip_snapshot(source, 3, 700), home_strip_snapshot(source, 3, 700));
}

TEST(GalleryRules, AllWorksPaging) {
  const std::vector<std::string> index = numbered(200);
  auto mtime = [](const std::string& path) -> std::optional<std::int64_t> {
    if (path == "/out/7.png") return std::nullopt;  // vanished since the scan
    return 1000;
  };
  struct Case {
    size_t total;
    int limit;
    size_t shown, remaining;
    std::optional<int> more_row;  // at 1000 px: 4 columns
  };
  const std::vector<Case> cases = {
      {200, 80, 80, 120, 20}, {200, 160, 160, 40, 40}, {200, 240, 200, 0, std::nullopt},
      {80, 80, 80, 0, std::nullopt}, {81, 80, 80, 1, 20}, {0, 80, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> some(index.begin(), index.begin() + static_cast<long>(c.total));
    const AllWorksLayout layout = all_works_layout(some, c.limit, 1000, mtime);
    EXPECT_EQ(layout.shown.size(), c.shown) << c.total << "/" << c.limit;
    EXPECT_EQ(layout.remaining, c.remaining) << c.total << "/" << c.limit;
    EXPECT_EQ(layout.more_row, c.more_row) << c.total << "/" << c.limit;
    EXPECT_EQ(layout.columns, 4);
  }
  const AllWorksLayout first = all_works_layout(index, 80, 1000, mtime);
  EXPECT_EQ(first.more_text, "加载更多作品（剩余 120 张）");
  EXPECT_EQ(first.snapshot.shown[7], (std::pair<std::string, std::optional<std::int64_t>>{"/out/7.png", std::nullopt}));
  EXPECT_EQ(next_all_works_limit(80), 160);

  // 80 cards in 3 columns fill rows 0 to 26; the button sits in row 27.
  const AllWorksLayout three = all_works_layout(index, 80, 700, mtime);
  EXPECT_EQ(three.columns, 3);
  EXPECT_EQ(three.more_row, 27);

  // The snapshot: another limit or bucket differs, a width in the same bucket does not.
  EXPECT_EQ(all_works_layout(index, 80, 1000, mtime).snapshot, first.snapshot);
  EXPECT_EQ(all_works_layout(index, 80, 1010, mtime).snapshot, first.snapshot);
  EXPECT_NE(all_works_layout(index, 80, 1040, mtime).snapshot, first.snapshot);
  EXPECT_NE(all_works_layout(index, 160, 1000, mtime).snapshot, first.snapshot);
  auto touched = [&](const std::string& path) -> std::optional<std::int64_t> {
    return path == "/out/3.png" ? 2000 : mtime(path);
  };
  EXPECT_NE(all_works_layout(index, 80, 1000, touched).snapshot, first.snapshot) << "a rewritten file redraws";

  // Scrolling: the bar shows only when the frame is more than 3 px taller.
  EXPECT_FALSE(all_works_scrollbar_shown(603, 600));
  EXPECT_TRUE(all_works_scrollbar_shown(604, 600));
  EXPECT_EQ(all_works_scroll_height(100, 600), 600);
  EXPECT_EQ(all_works_scroll_height(900, 600), 900);
}

TEST(GalleryRules, PhotoCacheKeysAndPruning) {
  kestrune::testing::TempDir dir;
  const std::string file = (dir / "a.png").string();
  kestrune::testing::write_file(file, "x");
  const struct timespec first[2] = {{100, 5}, {100, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), first, 0), 0);
  const auto key = thumbnail_key(file, 180);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->mtime_ns, 100'000'000'005);
  // Rewritten in place: a new key, so the old photo is not reused.
  const struct timespec second[2] = {{101, 0}, {101, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), second, 0), 0);
  EXPECT_NE(thumbnail_key(file, 180), key);
  EXPECT_FALSE(thumbnail_key((dir / "gone.png").string(), 180));

  std::map<ThumbnailKey, int> cache;
  std::vector<std::optional<ThumbnailKey>> shown;
  for (int i = 0; i < 91; ++i) cache[{std::to_string(i), 1, 180}] = i;
  for (int i = 0; i < 36; ++i) shown.push_back(ThumbnailKey{std::to_string(i * 2), 1, 180});
  shown.push_back(std::nullopt);  // a file whose time could not be read

  auto at_bound = cache;
  at_bound.erase(at_bound.begin());
  prune_photo_cache(at_bound, 90, shown);
  EXPECT_EQ(at_bound.size(), 90u) << "at the bound the cache only grows";

  prune_photo_cache(cache, 90, shown);
  ASSERT_EQ(cache.size(), 36u);
  for (const auto& k : shown) {
    if (!k) continue;
    EXPECT_TRUE(cache.count(*k)) << k->path;
  }
}

TEST(GalleryRules, ProgressMirror) {
  struct Case {
    double maximum, value;
    double shown_max, shown_value;
    std::string percent;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 0, "0%"},      {-5, 0, 1, 0, "0%"},     {10, 12, 10, 10, "100%"}, {10, -1, 10, 0, "0%"},
      {8, 1, 8, 1, "12%"},     {200, 27, 200, 27, "14%"}, {3, 1, 3, 1, "33%"},    {0.5, 0.25, 1, 0.25, "25%"},
  };
  for (const Case& c : cases) {
    const ProgressMirror m = mirror_progress(c.maximum, c.value);
    EXPECT_EQ(m.maximum, c.shown_max) << c.maximum << " " << c.value;
    EXPECT_EQ(m.value, c.shown_value) << c.maximum << " " << c.value;
    EXPECT_EQ(m.percent, c.percent) << c.maximum << " " << c.value;
  }
  EXPECT_EQ(background_waiting_text(-3), "后台等待：0");
  EXPECT_EQ(background_waiting_text(4), "后台等待：4");

  EXPECT_TRUE(run_active(true, false));
  EXPECT_FALSE(run_active(true, true)) << "a stop counts as ended while the thread still fetches";
  EXPECT_FALSE(run_active(false, false));
  EXPECT_EQ(refreshed_task_status(true, "缺少提示词"), "正在生成，请等待。");
  EXPECT_EQ(refreshed_task_status(false, "正在生成，请等待。"), "生成任务已结束，可在下方查看结果。");
  EXPECT_EQ(refreshed_task_status(false, "已保存"), "已保存");
  // The status a run's end left stands once the run's thread is gone, and
  // only then.
  const std::string end = "生成任务未完成：完成 0 张，未完成 2 张。";
  EXPECT_EQ(refreshed_task_status(false, "正在生成，请等待。", end), end);
  EXPECT_EQ(refreshed_task_status(false, "生成任务已结束，可在下方查看结果。", end), end);
  EXPECT_EQ(refreshed_task_status(true, "正在生成，请等待。", end), "正在生成，请等待。");
  // A stop that waits for requests already out says so while the thread lives.
  struct StopCase {
    std::optional<std::size_t> on_wire;
    bool alive;
    std::string shown;
  };
  const StopCase stops[] = {
      {3, true, "正在停止：还有 3 个已发出的请求在等待服务商返回结果。"},
      {0, true, "正在停止：正在等待已发出的任务保存结果。"},
      {3, false, end},
      {std::nullopt, true, end},
  };
  for (const StopCase& c : stops)
    EXPECT_EQ(refreshed_task_status(false, "正在生成，请等待。", end, std::nullopt, c.alive, c.on_wire), c.shown);
  // A close that waits speaks for the stop it made.
  EXPECT_EQ(refreshed_task_status(false, "正在生成，请等待。", end, 2, true, 2),
            "正在关闭：还有 2 个已发出的请求在等待服务商返回结果，保存后自动关闭。");
}

}  // namespace
}  // namespace kestrune::workspace::gallery
