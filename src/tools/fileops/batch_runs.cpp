#include "tools/fileops/batch_runs.h"

#include <chrono>

#include "core/error.h"
#include "core/text.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "tools/fileops/batch_rename.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/fileops/image_grouping.h"

namespace kestrune::tools {

namespace {

// Lets an update through at most every 0.15 s, and always the last one.
class Throttle {
 public:
  bool due(bool last) {
    const auto now = std::chrono::steady_clock::now();
    if (!last && shown_ && now - last_ < std::chrono::milliseconds(150)) return false;
    shown_ = true;
    last_ = now;
    return true;
  }

 private:
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return text::strip(e.what());
  } catch (...) {
    return "未知错误";
  }
}

std::string run_renaming(const std::vector<fs::path>& files, const fs::path& output, const RenameSettings& settings,
                         const platform::StopEvent& stop, const BatchReport& report) {
  Throttle throttle;
  report.tally->begin(files.size());
  try {
    const RenameResult result = rename_images(
        files, output, settings.prefix, settings.start, settings.digits, settings.shuffle, &stop,
        [&](std::size_t count, std::size_t total, std::size_t done) {
          if (!throttle.due(count == total)) return;
          if (report.progress) report.progress(count);
          if (report.status)
            report.status("正在命名：" + std::to_string(count) + "/" + std::to_string(total) + "，成功 " +
                          std::to_string(done) + " 张");
        });
    for (const auto& [path, error] : result.errors)
      if (report.log) report.log(failure_line(fs::path(path).filename().string(), error, error_code(error)).str());
    report.tally->done(result.done);
    // The bar ends on what was renamed, not on what was looked at.
    if (report.progress && result.done < files.size()) report.progress(result.done);
  } catch (...) {
    // The reason in words before the code: a code alone tells the seller
    // nothing of which file or folder stopped the renaming. A renaming that
    // fails renames nothing (its files go back), so every file is counted
    // as not done.
    const std::exception_ptr failure = std::current_exception();
    const std::string code = error_code(failure);
    if (report.log) report.log("命名失败：" + failure_message(failure) + " [错误代码：" + code + "]");
    report.tally->begin(files.size());
    report.tally->failed(code);
    if (report.progress) report.progress(0);
  }
  const std::string text = report.tally->end_line();
  if (report.log) report.log(text);
  return text;
}

std::string run_grouping(const std::vector<fs::path>& files, const fs::path& output, long long count,
                         const std::string& kind, const platform::StopEvent& stop, const BatchReport& report) {
  Throttle throttle;
  std::string text;
  report.tally->begin(files.size(), kind == "文件夹" ? BatchEnd::grouped_folders : BatchEnd::grouped_images);
  try {
    const auto [moved, destination] = group_images(
        files, output, count, &stop,
        [&](std::size_t done, std::size_t total) {
          if (throttle.due(done == total) && report.progress) report.progress(done);
        },
        kind);
    report.tally->done(moved);
    report.tally->saved_to(destination);
    text = report.tally->end_line();
  } catch (...) {
    text = "分组失败：" + failure_message(std::current_exception());
  }
  if (report.log) report.log(text);
  return text;
}

}  // namespace kestrune::tools
