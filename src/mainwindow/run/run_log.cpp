/*
 * Builds the stamped lines of the run logs and appends them to files, opening and closing the file
 * for each line. The three write calls differ only in how they word the text; append_line does the
 * rest, and what it throws ends in them. new_file must come first for current() to name a log. One
 * lock guards that name, another the file output, and neither is taken while the other is held.
 */
#include "mainwindow/run/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/app_identity.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/text_lines.h"
#include "records/client_messages.h"

namespace kestrune {

namespace {

constexpr std::string_view kPrefix = "运行日志_";
constexpr std::string_view kSuffix = ".txt";

// A write may take only part of the data, so this goes on from where it stopped; an interrupted
// call is simply repeated.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string run_log_file_name(std::chrono::system_clock::time_point created) {
  return std::string(kPrefix) + file_time_stamp(created) + std::string(kSuffix);
}

std::string run_log_line(std::chrono::system_clock::time_point when, std::string_view text) {
  // The line end is added before the conversion, so it becomes CR LF too. A text of several lines
  // gets one stamp, before its first.
  return text::crlf_line_ends("[" + format_local_time(when, "%Y-%m-%d %H:%M:%S") + "] " + std::string(text) + "\n");
}

bool is_run_log_file_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && text::starts_with(name, kPrefix) &&
         text::ends_with(name, kSuffix);
}

RunLog::RunLog(fs::path runtime_dir) : folder_(std::move(runtime_dir) / fs::u8path(LOG_FOLDER_NAME)) {}

fs::path RunLog::new_file(std::string_view mode) {
  fs::create_directories(folder_);
  fs::path path = folder_ / fs::u8path(run_log_file_name(std::chrono::system_clock::now()));
  {
    std::lock_guard<std::mutex> lock(current_lock_);
    // Set before the file exists: if the first write fails, current() names a missing file, which
    // file_to_open checks for.
    current_ = path;
  }
  write(path, "开始运行，模式：" + std::string(mode));
  return path;
}

void RunLog::write(const fs::path& path, std::string_view msg) {
  try {
    append_line(path, public_display_text(msg));
  } catch (...) {
    // A run log is a record, never a reason for a run to fail.
  }
}

void RunLog::write_own(const fs::path& path, std::string_view own_line) {
  try {
    append_line(path, public_status_text(own_line));
  } catch (...) {
    // As write: never a reason for a run to fail.
  }
}

void RunLog::write_as_is(const fs::path& path, std::string_view own_line) {
  try {
    append_line(path, std::string(own_line));
  } catch (...) {
    // As write: never a reason for anything to fail.
  }
}

void RunLog::append_line(const fs::path& path, const std::string& wording) {
  if (wording.empty()) return;
  // Brings the folder back if it was deleted after new_file made it.
  fs::create_directories(path.parent_path());
  // The time is taken before the lock: lines of two threads may stand in the
  // file with their stamps in the other order.
  std::string line = run_log_line(std::chrono::system_clock::now(), wording);
  std::lock_guard<std::mutex> lock(file_lock_);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<fs::path> RunLog::current() const {
  std::lock_guard<std::mutex> lock(current_lock_);
  return current_;
}

fs::path RunLog::file_to_open() {
  std::error_code ec;
  if (auto cur = current(); cur && fs::is_regular_file(*cur, ec)) return *cur;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_run_log_file_name(it->path().filename().string())) continue;
    // An error code of its own: a file that vanishes during the scan is skipped, while an error in
    // `ec` ends the loop.
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    auto t = it->last_write_time(tec);
    if (tec) continue;
    if (!newest || t > newest_time) {
      newest = it->path();
      newest_time = t;
    }
  }
  if (newest) return *newest;
  return new_file(RUN_LOG_MODE_MANUAL_OPEN);
}

}  // namespace kestrune
