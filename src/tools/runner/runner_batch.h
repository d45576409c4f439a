#pragma once
// The table-runner mode of the batch image tool page: every source print of
// a folder becomes one design, a pool of up to 20 threads at a time, saved as
// PNG in the run's task folder, with a failure log beside the designs and the
// sources that did not become a design moved aside at the end.
//
// Tk-free: what the run shows goes through its BatchReport, each function of
// which posts to the page's thread itself.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "tools/batch_report.h"

namespace kestrune::tools::table_runner {

// The page's runner settings, as its start operation read them off the form.
struct RunnerBatchSettings {
  std::string level = "1K";
  std::string text_mode = "自动生成";
  std::string manual_text;  // trimmed
  std::string text_layout = "自动多样";
  int concurrency = 20;
};

// The name of the failure log in the task folder.
inline constexpr const char* RUNNER_FAILURE_LOG = "失败详情.log";
// The name prefix of the pool's threads.
inline constexpr const char* RUNNER_THREAD_PREFIX = "runner";

class TableRunnerBatch {
 public:
  // `source_folder` is the page's source folder as it stood at the start:
  // the unfinished sources are judged against it, whatever the field shows
  // by the end.
  TableRunnerBatch(RunnerBatchSettings settings, std::shared_ptr<platform::StopEvent> stop,
                   std::filesystem::path source_folder, BatchReport report);

  // One source on a pool thread: the saved design's path, or nullopt when the
  // stop was already set as the file came up. Failures propagate.
  std::optional<std::filesystem::path> process_table_runner(const std::filesystem::path& path,
                                                            const std::filesystem::path& output);

  // The whole batch on the page's worker thread; returns the summary for the
  // page's status line. A failure outside the per-file handling gives its line
  // to both logs, returns the leases and still returns a summary.
  std::string run_table_runner_parallel(const std::vector<std::filesystem::path>& files,
                                        const std::filesystem::path& output);

  // Held only to reserve a design's free name and to append to the failure
  // log.
  std::mutex file_lock;

  // The longest hold of file_lock so far, in seconds.
  double longest_file_lock_hold() const;

 private:
  // Reserves the first free name for `target` (stem, stem_2, ...) by an
  // exclusive create, under file_lock.
  std::filesystem::path reserve_target(const std::filesystem::path& target);
  void note_hold(double seconds);
  RunnerBatchSettings settings_;
  std::shared_ptr<platform::StopEvent> stop_;
  std::filesystem::path source_folder_;
  BatchReport report_;
  mutable std::mutex hold_lock_;
  double longest_hold_ = 0;
};

}  // namespace kestrune::tools::table_runner
