#pragma once
// What a batch tool tells its page while it runs, the same for every tool:
// each tool calls what it has to say and leaves the rest alone. Any function
// may be left empty; a tool calls them from the thread it runs on, and each
// posts to the page's thread itself. What the run counts goes to the report's
// tally, from which its end line is worded in one place.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::tools {

// How an end line words a run's counts.
enum class BatchEnd {
  // "任务结束：成功 N 张，未完成 M 张。", then the reason most failures share
  // when any was counted with its code.
  counted,
  // "任务结束：调整并保存 N 张，原图输出 K 张，未输出 M 张。": a failed item's
  // source is copied out in its place.
  kept_sources,
  // "归类完成：N/T 张图片，保存到 <folder>" and its "个文件夹" form.
  grouped_images,
  grouped_folders,
};

struct BatchCounts {
  BatchEnd end = BatchEnd::counted;
  std::size_t total = 0;  // the items the run was given
  std::size_t done = 0;
  std::size_t kept = 0;  // not done, with a copy of the source in their place
  // The codes of the failures counted with one, in the order counted; the
  // items not done are the total less those done and kept, whether or not
  // they failed with a code (a stop leaves items untouched).
  std::vector<std::string> codes;
  std::filesystem::path saved_to;  // where the items went, for a line that names it
};

// The one wording of every tool's end line.
std::string batch_end_line(const BatchCounts& counts);

// The counts of one run, taken from whichever thread the tool counts on.
class BatchTally {
 public:
  // A run of `total` items begins: whatever was counted before goes.
  void begin(std::size_t total, BatchEnd end = BatchEnd::counted);
  void done(std::size_t items = 1);
  void kept();
  // A failure whose reason the end line may name.
  void failed(std::string code);
  void saved_to(std::filesystem::path folder);
  BatchCounts counts() const;
  std::string end_line() const { return batch_end_line(counts()); }

 private:
  mutable std::mutex mutex_;
  BatchCounts counts_;
};

struct BatchReport {
  // One line of the page's log.
  std::function<void(const std::string&)> log;
  // The items handled so far: the progress bar's value.
  std::function<void(std::size_t)> progress;
  // The status line while the run goes on.
  std::function<void(const std::string&)> status;
  // One line of the main window's log as well.
  std::function<void(const std::string&)> main_log;
  // A finished output, to be shown among the page's previews.
  std::function<void(const std::filesystem::path&)> preview;
  // What the run counted; every copy of the report counts into the same one.
  std::shared_ptr<BatchTally> tally = std::make_shared<BatchTally>();
};

}  // namespace kestrune::tools
