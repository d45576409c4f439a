#pragma once
// The image finder behind "按文档找图": walk a folder tree once, pick the
// images whose names equal or contain the names of a list, and copy them into
// a new dated folder on the Desktop with a report and the names that matched
// nothing. Sources are only read; nothing is ever replaced. No Tk: the page
// runs it on its worker thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools::namesearch {

namespace fs = std::filesystem;

inline constexpr std::string_view MARKER_TEXT = "QVRN document image search v1";
inline constexpr std::string_view REPORT_NAME = "查找结果.csv";
inline constexpr std::string_view MISSING_NAME = "未找到的名称.txt";
inline constexpr std::string_view DESKTOP_UNREACHABLE = "桌面目录不存在或无法访问";
inline constexpr std::string_view BAD_SOURCE = "请选择有效的图片搜索文件夹";

// One progress record: stage "scan" carries `scanned` and `found`, stage
// "copy" carries `copied` and `total`.
struct NameSearchProgress {
  std::string stage;
  std::size_t scanned = 0;
  std::size_t found = 0;
  std::size_t copied = 0;
  std::size_t total = 0;
};

struct NameSearchResult {
  std::optional<std::string> folder;  // the result folder; none when none was made
  std::size_t scanned = 0;
  std::size_t found = 0;
  std::size_t copied = 0;
  std::size_t matched = 0;
  std::size_t total_names = 0;
  std::vector<std::string> missing;  // display names, list order; empty after a stop in the scan
  std::vector<std::string> errors;   // folder-listing errors, then copy failures
  bool cancelled = false;
  bool scan_complete = true;
};

using ProgressFn = std::function<void(const NameSearchProgress&)>;
// Seconds on a monotonic clock.
using MonotonicClock = std::function<double()>;
double steady_seconds();

// The throttle of progress records: a record of the stage that last passed,
// less than 0.1 s after it, is dropped; a record of another stage always
// passes. The clock starts at "no stage, time 0".
class ProgressThrottle {
 public:
  ProgressThrottle(ProgressFn progress, MonotonicClock clock = steady_seconds);
  // True when the record was let through (and handed to the callback, if any).
  bool notify(const NameSearchProgress& record);

 private:
  ProgressFn progress_;
  MonotonicClock clock_;
  std::string last_stage_;
  double last_time_ = 0.0;
};

struct NameSearchOptions {
  bool contains = false;                        // a listed name anywhere in the image's name
  std::optional<fs::path> desktop;              // none: desktop_directory()
  std::optional<std::chrono::year_month_day> date;  // none: today
  const std::atomic<bool>* stop = nullptr;      // set by another thread to stop
  ProgressFn progress;                          // called on this thread
  MonotonicClock clock = steady_seconds;
};

// Throws documents::NameListError with BAD_SOURCE when `source` names no
// folder, or with the list's own sentence; platform::PlatformError when the
// Desktop or the result folder cannot be had or the report cannot be written.
// Single unreadable folders and failed copies land in `errors`.
NameSearchResult find_and_copy(const std::string& source, std::string_view text,
                               const NameSearchOptions& options = {});

// Where the results go (platform::usable_desktop_dir): the Desktop folder,
// else the home folder; PlatformError naming the folders tried when none of
// them can be written.
fs::path desktop_directory();

// A new folder "YYYY-MM-DD" (then "_2", "_3", ...) inside `desktop`, created
// exclusively, holding only the marker file. PlatformError(DESKTOP_UNREACHABLE)
// when `desktop` is no folder.
fs::path create_result_folder(const fs::path& desktop, std::optional<std::chrono::year_month_day> date = std::nullopt);

// The name of the `number`-th attempt (1: the plain file name): the stem cut
// so that the whole name stays within the 255-byte limit of a Linux name, on
// a character boundary and at most 220 characters, then "_" number and suffix.
std::string numbered_copy_name(const std::string& file_name, std::size_t number);

// Copies `source` into `directory` under the first free numbered name; never
// replaces anything, leaves no partial file. PlatformError on failure.
fs::path copy_unique(const fs::path& source, const fs::path& directory);

}  // namespace kestrune::tools::namesearch
