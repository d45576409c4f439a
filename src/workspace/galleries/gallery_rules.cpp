/*
 * Computes column counts, path selections, comparable snapshots and display texts in free
 * functions that keep no state between calls. Column functions divide the width left after a
 * margin by one tile plus its gap. Selections are copied out of the caller's list, so a result
 * stays valid when that list changes. The all-works layout chains these steps: it cuts the index
 * to the limit, stamps each path with its time, then derives the columns and from them the
 * button's row.
 */
#include "workspace/galleries/gallery_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "core/rounding.h"
#include "records/run_notices.h"
#include "records/run_outcome.h"
#include "workspace/task_page/task_launch_rules.h"

namespace kestrune::workspace::gallery {

namespace {

constexpr int MIN_VIEW_WIDTH = 300;
constexpr int BUCKET = 40;
constexpr int TILE_GAP = 16;              // padx 7 on both sides, and a little air
constexpr int TASK_PREVIEW_MARGIN = 30;
constexpr int ALL_WORKS_MARGIN = 28;
constexpr int HOME_MIN_WIDTH = 500;
constexpr int HOME_MARGIN = 4;
constexpr int HOME_GAP = 4;
constexpr int HOME_MAX_COLUMNS = 12;
constexpr int HOME_FULL_WIDTH = 1500;
constexpr int SCROLL_SLACK = 3;

// Integer division drops a partial column: a task preview 1000 px wide gives (1000 - 30) / (150 +
// 16) = 5. A width too small for one tile still gives one column.
int columns_for(int width, int margin, int tile) { return std::max(1, (width - margin) / (tile + TILE_GAP)); }

template <class It>
std::vector<std::string> copy_range(It first, It last) {
  return std::vector<std::string>(first, last);
}

}  // namespace

// Index 7 in 3 columns lands in row 2, column 1. A column count of zero or less counts as 1, which
// keeps the division defined.
Cell grid_cell(size_t index, int columns) {
  const size_t c = static_cast<size_t>(std::max(1, columns));
  return {static_cast<int>(index / c), static_cast<int>(index % c)};
}

int view_width(int pixel_width) { return std::max(MIN_VIEW_WIDTH, pixel_width); }

// Rounds down: 300 to 319 give 7, and 320 gives 8.
int width_bucket(int view_width) { return view_width / BUCKET; }

int task_preview_columns(int frame_width) {
  return columns_for(view_width(frame_width), TASK_PREVIEW_MARGIN, TASK_PREVIEW.tile);
}

int home_strip_columns(int strip_width) {
  // The formula gives 8 just below 1500 px; from 1500 px on the strip takes 12.
  if (strip_width >= HOME_FULL_WIDTH) return HOME_MAX_COLUMNS;
  // 1499 px gives 1495 / 184 = 8 columns; anything narrower than 500 px counts as 500 and gives 2.
  const int fitting = (std::max(strip_width, HOME_MIN_WIDTH) - HOME_MARGIN) / (HOME_STRIP.tile + HOME_GAP);
  return std::max(1, std::min(HOME_MAX_COLUMNS, fitting));
}

int all_works_columns(int canvas_width) {
  return columns_for(view_width(canvas_width), ALL_WORKS_MARGIN, ALL_WORKS.tile);
}

TaskPreviewSnapshot task_preview_snapshot(const std::vector<std::string>& main_preview_paths, long long revision,
                                          int frame_width) {
  // Taking the smaller of size and bound keeps the unsigned subtraction from wrapping: 45 paths
  // start at 15, 10 paths at 0.
  const size_t from = main_preview_paths.size() - std::min(main_preview_paths.size(), TASK_PREVIEW_COUNT);
  return {copy_range(main_preview_paths.begin() + static_cast<long>(from), main_preview_paths.end()), revision,
          width_bucket(view_width(frame_width))};
}

std::vector<std::string> home_strip_source(const std::vector<std::string>& main_preview_paths,
                                           const std::function<std::vector<std::string>()>& output_index) {
  if (!main_preview_paths.empty()) {
    const size_t from = main_preview_paths.size() - std::min(main_preview_paths.size(), HOME_STRIP_COUNT);
    return copy_range(main_preview_paths.begin() + static_cast<long>(from), main_preview_paths.end());
  }
  if (!output_index) return {};
  // The local copy keeps the returned list alive while its first entries are copied out.
  const std::vector<std::string> index = output_index();
  return copy_range(index.begin(), index.begin() + static_cast<long>(std::min(index.size(), HOME_STRIP_COUNT)));
}

HomeStripSnapshot home_strip_snapshot(std::vector<std::string> source, long long revision, int strip_width) {
  return {std::move(source), revision, strip_width};
}

std::vector<std::string> home_strip_display(const std::vector<std::string>& source) {
  return copy_range(source.rbegin(), source.rend());
}

std::optional<std::int64_t> file_mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<ThumbnailKey> thumbnail_key(const std::string& path, int tile) {
  const auto mtime = file_mtime_ns(path);
  if (!mtime) return std::nullopt;
  return ThumbnailKey{path, *mtime, tile};
}

AllWorksLayout all_works_layout(const std::vector<std::string>& index, int limit, int canvas_width,
                                const std::function<std::optional<std::int64_t>(const std::string&)>& mtime) {
  AllWorksLayout layout;
  // A negative limit shows nothing, and one beyond the index shows it whole, so count never
  // exceeds the size and the subtraction for remaining cannot wrap.
  const size_t count = std::min(index.size(), static_cast<size_t>(std::max(0, limit)));
  layout.shown = copy_range(index.begin(), index.begin() + static_cast<long>(count));
  const int width = view_width(canvas_width);
  layout.snapshot.width_bucket = width_bucket(width);
  layout.snapshot.limit = limit;
  // The time is part of the snapshot, so a file rewritten under the same path makes it compare
  // unequal. An unreadable file stays in the list with no time.
  for (const std::string& path : layout.shown) layout.snapshot.shown.emplace_back(path, mtime(path));
  layout.columns = all_works_columns(canvas_width);
  layout.remaining = index.size() - count;
  if (layout.remaining > 0) {
    // Rounds up to the first row below the tiles: 82 tiles in 4 columns fill rows 0 to 20, so the
    // button gets row 21.
    layout.more_row = static_cast<int>((count + static_cast<size_t>(layout.columns) - 1) /
                                       static_cast<size_t>(layout.columns));
    layout.more_text = load_more_text(layout.remaining);
  }
  return layout;
}

std::string load_more_text(size_t remaining) { return "加载更多作品（剩余 " + std::to_string(remaining) + " 张）"; }

int next_all_works_limit(int limit) { return limit + ALL_WORKS_PAGE; }

int all_works_scroll_height(int requested_height, int view_height) { return std::max(view_height, requested_height); }

bool all_works_scrollbar_shown(int requested_height, int view_height) {
  // With a view 600 px high, 603 shows no scrollbar and 604 does.
  return requested_height > view_height + SCROLL_SLACK;
}

bool run_active(bool worker_alive, bool stop_requested) { return worker_alive && !stop_requested; }

ProgressMirror mirror_progress(double maximum, double value) {
  ProgressMirror mirror;
  // NaN is replaced before clamping, since a NaN value would pass through the clamp into the
  // rounding. The maximum of at least 1 also keeps the percentage from dividing by zero.
  mirror.maximum = std::isnan(maximum) ? 1.0 : std::max(1.0, maximum);
  mirror.value = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, mirror.maximum);
  // Ties go to the even number: 1 of 8 is 12.5 and shows 12%, 3 of 8 is 37.5 and shows 38%.
  mirror.percent = std::to_string(round_half_even_int(mirror.value * 100.0 / mirror.maximum)) + "%";
  return mirror;
}

std::string background_waiting_text(long long count) {
  return "后台等待：" + std::to_string(std::max(0LL, count));
}

// The order of the checks is the priority: an active run hides everything else, closing wins over
// stopping, and both win over the end status while the worker lives. Once it is dead, the two
// counts are ignored.
std::string refreshed_task_status(bool active, const std::string& status, const std::string& end_status,
                                  std::optional<std::size_t> closing_on_wire, bool worker_alive,
                                  std::optional<std::size_t> stopping_on_wire) {
  if (active) return std::string(RUNNING_STATUS);
  if (closing_on_wire && worker_alive) return run_notices::closing_status(*closing_on_wire);
  if (stopping_on_wire && worker_alive) return run_notices::stopping_status(*stopping_on_wire);
  if (!end_status.empty()) return end_status;
  if (status == RUNNING_STATUS) return std::string(RUN_ALL_DONE_STATUS);
  return status;
}

}  // namespace kestrune::workspace::gallery
