#pragma once
// The arithmetic of the workspace's three thumbnail views (the task page's
// result preview, the home page's recent-works strip and the all-works
// page): what each shows, the snapshot that decides whether it is rebuilt,
// its columns and cells, its photo cache's keys and pruning, the all-works
// page's paging; and the task page's progress mirror. Pure; the Tk side
// draws what these decide.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::workspace::gallery {

// What one view chooses of the shared grid mechanism.
struct GridView {
  int tile = 0;                         // square thumbnail side, px
  std::chrono::milliseconds debounce{};  // of a render request
  size_t cache_bound = 0;               // photo cache pruned above it; 0: no cache
  std::string_view empty_text;          // shown alone when there is nothing to show
  std::string_view failure_text;        // a card for an unreadable file; empty: no tile at all
};

// The task preview draws itself again for every new result: its cache holds
// two full previews, so a redraw decodes only the files new to it.
inline constexpr GridView TASK_PREVIEW{150, std::chrono::milliseconds(140), 60, "生成后的图片将在这里显示", ""};
inline constexpr GridView HOME_STRIP{180, std::chrono::milliseconds(150), 90,
                                     "暂无作品，完成生成后会自动显示在这里。", "视频 / 文件"};
inline constexpr GridView ALL_WORKS{180, std::chrono::milliseconds(140), 240, "暂无作品。", "文件"};

inline constexpr size_t TASK_PREVIEW_COUNT = 30;
inline constexpr size_t HOME_STRIP_COUNT = 36;
inline constexpr int ALL_WORKS_PAGE = 80;

// A tile's place: row-major, a tile that was not made keeps its cell.
struct Cell {
  int row = 0;
  int column = 0;
  bool operator==(const Cell&) const = default;
};
Cell grid_cell(size_t index, int columns);

// The width the task preview and the all-works page lay out for: at least
// 300 px (a frame not yet mapped reports 1).
int view_width(int pixel_width);
// The 40-px bucket of a view width: widths inside one bucket draw the same.
int width_bucket(int view_width);

// Columns for the current pixel width of each view's container.
int task_preview_columns(int frame_width);
int home_strip_columns(int strip_width);
int all_works_columns(int canvas_width);

// ---- task page preview ----
struct TaskPreviewSnapshot {
  std::vector<std::string> paths;  // the last 30 results, oldest first
  long long revision = 0;
  int width_bucket = 0;
  bool operator==(const TaskPreviewSnapshot&) const = default;
};
TaskPreviewSnapshot task_preview_snapshot(const std::vector<std::string>& main_preview_paths, long long revision,
                                          int frame_width);

// ---- home recent-works strip ----
// The newest 36 results of the live preview; while it holds none, the first
// 36 of the output folder's index (asked only then, since asking may start a
// scan).
std::vector<std::string> home_strip_source(const std::vector<std::string>& main_preview_paths,
                                           const std::function<std::vector<std::string>()>& output_index);
struct HomeStripSnapshot {
  std::vector<std::string> paths;  // source order
  long long revision = 0;
  int width = 0;  // raw: every change of width rebuilds
  bool operator==(const HomeStripSnapshot&) const = default;
};
HomeStripSnapshot home_strip_snapshot(std::vector<std::string> source, long long revision, int strip_width);
// The strip shows its source reversed.
std::vector<std::string> home_strip_display(const std::vector<std::string>& source);

// ---- photo cache ----
// A file's modification time in nanoseconds (links followed); none when its
// status cannot be read.
std::optional<std::int64_t> file_mtime_ns(const std::string& path);

// A cached photo's key: a file rewritten in place gets a new one.
struct ThumbnailKey {
  std::string path;
  std::int64_t mtime_ns = 0;
  int tile = 0;
  auto operator<=>(const ThumbnailKey&) const = default;
};
// None when the file's time cannot be read: such a file is never cached and
// shows the view's failure card.
std::optional<ThumbnailKey> thumbnail_key(const std::string& path, int tile);

// After a render: when the cache holds more than `bound` entries, keeps only
// those of `shown` (a path without a key keeps nothing). Below the bound it
// only grows.
template <class Photo>
void prune_photo_cache(std::map<ThumbnailKey, Photo>& cache, size_t bound,
                       const std::vector<std::optional<ThumbnailKey>>& shown) {
  if (cache.size() <= bound) return;
  std::set<ThumbnailKey> keep;
  for (const auto& key : shown)
    if (key) keep.insert(*key);
  for (auto it = cache.begin(); it != cache.end();) it = keep.count(it->first) ? std::next(it) : cache.erase(it);
}

// ---- all-works page ----
struct AllWorksSnapshot {
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> shown;  // path, modification time
  int width_bucket = 0;
  int limit = ALL_WORKS_PAGE;
  bool operator==(const AllWorksSnapshot&) const = default;
};
struct AllWorksLayout {
  AllWorksSnapshot snapshot;
  std::vector<std::string> shown;  // the first `limit` of the index, newest first
  int columns = 1;
  size_t remaining = 0;          // paths of the index not shown
  std::optional<int> more_row;   // the load-more button's row, when there is one
  std::string more_text;         // its text
};
// `mtime` reads a file's time (file_mtime_ns unless a test gives another).
AllWorksLayout all_works_layout(const std::vector<std::string>& index, int limit, int canvas_width,
                                const std::function<std::optional<std::int64_t>(const std::string&)>& mtime =
                                    file_mtime_ns);
// "加载更多作品（剩余 N 张）".
std::string load_more_text(size_t remaining);
// The limit after one more click of the load-more button.
int next_all_works_limit(int limit);

// The all-works canvas's scroll region height, and whether its scrollbar
// shows (the inner frame more than 3 px taller than the canvas).
int all_works_scroll_height(int requested_height, int view_height);
bool all_works_scrollbar_shown(int requested_height, int view_height);

// ---- task page progress ----
// A run is active while its worker lives and no stop was requested.
bool run_active(bool worker_alive, bool stop_requested);
struct ProgressMirror {
  double maximum = 1.0;
  double value = 0.0;
  std::string percent;  // "NN%"
};
// The main bar's maximum (at least 1) and value (held to 0..maximum) with the
// percentage rounded half to even.
ProgressMirror mirror_progress(double maximum, double value);
// "后台等待：N", never below 0.
std::string background_waiting_text(long long count);
// The status after a tick: "正在生成，请等待。" while a run is active; once it
// ended, the status its end left (`end_status`) when there is one, else the
// running text becomes "生成任务已结束，可在下方查看结果。"; any other text
// stays. While a close waits for a run that still lives (`closing_on_wire`,
// the requests still on their way), the page says that it waits, and for
// how many, never that the run ended; so does a stop that waits for them
// (`stopping_on_wire`).
std::string refreshed_task_status(bool active, const std::string& status, const std::string& end_status = {},
                                  std::optional<std::size_t> closing_on_wire = std::nullopt,
                                  bool worker_alive = false,
                                  std::optional<std::size_t> stopping_on_wire = std::nullopt);

}  // namespace kestrune::workspace::gallery
