#pragma once
// The rules a batch of the batch image tool follows before any file is
// touched: which items of a folder it takes and in which order, where its
// outputs go, the settings read off the form with their range tests, and the
// free name each output gets. Kept free of Tk so that they run without a
// display.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

namespace fs = std::filesystem;

// The suffix of a file name as the batch tools read it: from the last dot to
// the end, where that dot is neither the first nor the last character; empty
// otherwise (".png" has none).
std::string name_suffix(std::string_view name);

// Sorts paths stably by the natural, case-folded order of their last
// component; items with equal keys keep their listing order.
void sort_natural(std::vector<fs::path>& items);

// Whether `file` lies inside `folder` (both resolved): the folder is the
// file's resolved path or one of its ancestors.
bool lies_inside(const fs::path& file, const fs::path& folder);

// Which items of its source folder a batch takes.
enum class BatchListing {
  images_here,          // the direct image files
  images_at_any_depth,  // image files at any depth: links to folders are
                        // listed, not entered; folders that cannot be read
                        // are passed over
  folders_here,         // the direct child folders that are not links and
                        // were not made by an earlier grouping
};

// The items `listing` takes from `source`, in natural order. Image files
// lying inside `output` are left out unless `output` is the source itself. A
// failure to list the source folder itself is thrown.
std::vector<fs::path> list_batch_items(BatchListing listing, const fs::path& source, const fs::path& output);

// The refusal text when nothing was listed.
std::string_view empty_listing_text(BatchListing listing);

// The circle task writes beside its sources into this subfolder when the
// output folder is the source folder; any other output folder stays.
inline constexpr std::string_view CIRCLE_OUTPUT_FOLDER = "圆形顶格调整完成";
fs::path circle_output(const fs::path& source, const fs::path& output);

// The table runner's task folders begin with this.
inline constexpr std::string_view RUNNER_TASK_PREFIX = "桌旗任务_";
// The local time as yyyymmdd_hhmmss_micros (22 characters).
std::string runner_stamp(std::chrono::system_clock::time_point now);
// A new task folder beside the last one when `output` is itself a task
// folder, else inside `output`.
fs::path runner_task_folder(const fs::path& output, std::string_view stamp);

// A whole decimal number with white space around it allowed; nullopt for
// anything else.
std::optional<long long> parse_whole_number(std::string_view text);
// A decimal number, fractions allowed; nullopt for anything else.
std::optional<double> parse_decimal(std::string_view text);

// The items per group folder; nullopt (refused) below 1 or for no whole number.
std::optional<long long> group_count_setting(std::string_view text);

struct ResizeSettings {
  std::string mode;  // "指定宽高" or "按百分比"
  long long width = 0, height = 0;
  double percent = 100;
  bool ratio = true;
};
// The resize record read off the form; nullopt when a field the mode needs
// is no number of its kind. An empty size entry counts as 0, an empty
// percent as 100.
std::optional<ResizeSettings> read_resize_settings(std::string_view mode, std::string_view width,
                                                   std::string_view height, std::string_view percent, bool ratio);
// The range test: 0 < percent <= 10000 by percent, else both sides at least 1.
bool resize_settings_valid(const ResizeSettings& settings);

// The new size of a w x h picture; throws ValueError("宽高必须大于0") for a
// fixed size not above 0. Rounding is half to even; no side below 1.
struct PixelSize {
  int width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
PixelSize resize_target(const ResizeSettings& settings, int width, int height);

// The table runner's worker count: 0 means 20, then held to 1..20.
int runner_concurrency(long long value);

// `target` when nothing stands there, else the first of stem_2.suffix,
// stem_3.suffix, ... in the same folder at which nothing stands.
fs::path unique_target(const fs::path& target);

}  // namespace kestrune::tools
