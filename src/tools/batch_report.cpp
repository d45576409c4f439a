/*
 * Collects a run's counts under one mutex and words them as its closing line. A tool calls begin
 * first, since that wipes earlier counts, then reports items from any thread; end_line copies the
 * counts under the lock and words the copy outside it.
 */
#include "tools/batch_report.h"

#include <fmt/format.h>

#include "records/run_outcome.h"

namespace kestrune::tools {

std::string batch_end_line(const BatchCounts& counts) {
  // Whatever was counted past the total (a tool that counts an item twice)
  // leaves nothing below zero.
  const std::size_t settled = counts.done + counts.kept;
  const std::size_t left = counts.total > settled ? counts.total - settled : 0;
  switch (counts.end) {
    case BatchEnd::kept_sources:
      return fmt::format("任务结束：调整并保存 {} 张，原图输出 {} 张，未输出 {} 张。", counts.done, counts.kept, left);
    case BatchEnd::grouped_images:
    case BatchEnd::grouped_folders:
      return fmt::format("归类完成：{}/{} {}，保存到 {}", counts.done, counts.total,
                         counts.end == BatchEnd::grouped_folders ? "个文件夹" : "张图片", counts.saved_to.string());
    case BatchEnd::counted:
      break;
  }
  // Kept items are not subtracted in this form: 10 in total with 7 done gives 3 unfinished.
  return counted_end_line("任务结束", counts.done, counts.total > counts.done ? counts.total - counts.done : 0, "张",
                          most_common_code(counts.codes).first);
}

// Codes and the saved folder are cleared too, so a reused tally carries no old reason into the
// next line.
void BatchTally::begin(std::size_t total, BatchEnd end) {
  std::lock_guard lock(mutex_);
  counts_ = BatchCounts{};
  counts_.total = total;
  counts_.end = end;
}

void BatchTally::done(std::size_t items) {
  std::lock_guard lock(mutex_);
  counts_.done += items;
}

void BatchTally::kept() {
  std::lock_guard lock(mutex_);
  ++counts_.kept;
}

// Adds only the code; the unfinished number comes from the totals.
void BatchTally::failed(std::string code) {
  std::lock_guard lock(mutex_);
  counts_.codes.push_back(std::move(code));
}

void BatchTally::saved_to(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  counts_.saved_to = std::move(folder);
}

BatchCounts BatchTally::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace kestrune::tools
