#pragma once
// The run log files: one plain-text file per run in the "日志" folder of the
// runtime folder, appended line by line under one lock by any thread.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

namespace fs = std::filesystem;

// Mode names the callers start run logs with.
inline constexpr std::string_view RUN_LOG_MODE_CALLBACK_FAILURE = "界面异常";
inline constexpr std::string_view RUN_LOG_MODE_MANUAL_OPEN = "手动打开";
inline constexpr std::string_view RUN_LOG_MODE_STARTUP = "启动检查";

// "运行日志_<%Y-%m-%d_%H-%M-%S_microseconds>.txt"
std::string run_log_file_name(std::chrono::system_clock::time_point created);
// "[%Y-%m-%d %H:%M:%S] " + text, with CR LF line ends.
std::string run_log_line(std::chrono::system_clock::time_point when, std::string_view text);
// Whether a file name is that of a run log ("运行日志_*.txt").
bool is_run_log_file_name(std::string_view name);

class RunLog {
 public:
  explicit RunLog(fs::path runtime_dir);
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // "日志" in the runtime folder.
  const fs::path& folder() const { return folder_; }

  // A new run log: creates the folder (a failure there is thrown), names the
  // file by the time now, makes it the current run log and writes its first
  // line "开始运行，模式：" + mode (a failure there is swallowed). Any thread.
  fs::path new_file(std::string_view mode);

  // Appends one of the program's own finished lines as it is (the start's
  // notices, which the window's log shows as they are); never fails.
  void write_as_is(const fs::path& path, std::string_view own_line);
  // Appends the public wording of `msg` as one line (nothing for an empty
  // wording). The line is opened, written and closed under one lock, so lines
  // of different threads never mix. Never fails towards the caller. Any thread.
  void write(const fs::path& path, std::string_view msg);
  // The same for one of the run's own status or summary lines, which keeps
  // its counts ("失败 0") instead of being read as an error's text.
  void write_own(const fs::path& path, std::string_view own_line);

  // The run log made last (current_run_log_file).
  std::optional<fs::path> current() const;

  // What the run-log button opens: the current run log while it exists, else
  // the newest run log in the folder by modification time, else a new one of
  // mode "手动打开" (which becomes current). A found one does not become
  // current. Throws when a new one is needed and the folder cannot be made.
  fs::path file_to_open();

 private:
  void append_line(const fs::path& path, const std::string& wording);

  fs::path folder_;
  std::mutex file_lock_;  // held for the open, write and close of one line
  mutable std::mutex current_lock_;
  std::optional<fs::path> current_;
};

}  // namespace kestrune
