/*
 * Turns a list of source pictures into saved PNG designs, with pool threads producing and the
 * calling thread consuming. Each pool thread takes an index from a shared counter, runs the
 * per-file work and queues a Settled record; the calling thread drains that queue, reports each
 * piece and ends once every file has settled. queue_lock guards the counter and the queue, while
 * file_lock guards name reservation and appends to the failure log. Sources are claimed before the
 * threads start and released after they are joined, and the unfinished ones are collected last.
 */
#include "tools/runner/runner_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/json_text.h"
#include "core/local_time.h"
#include "core/task_plan.h"
#include "imaging/image_bytes.h"
#include "platform/owned_temporaries.h"
#include "platform/worker_pool.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/source_leases.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/runner/table_runner.h"
#include "tools/runner_half_sizes.h"

namespace kestrune::tools::table_runner {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

using Clock = std::chrono::steady_clock;

std::string name_of(const fs::path& path) { return path.filename().string(); }

// A piece that the stop kept from starting.
std::exception_ptr cancelled_piece() {
  ErrorOptions options;
  options.code = "E-STOPPED";
  return std::make_exception_ptr(Error("任务已停止", std::move(options)));
}

// Writes `bytes` beside `target` and moves them over its reservation.
void publish_over(const fs::path& target, const std::string& bytes) {
  // The rename swaps the file in one step, so whoever opens the target finds either the empty
  // reservation or the whole picture, not a half-written PNG.
  platform::TempSibling temporary(target);
  const int fd = temporary.open(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "无法写入桌旗设计图");
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may take fewer bytes than offered, so the loop goes on from `written`; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before the close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "无法写入桌旗设计图");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "无法写入桌旗设计图");
  // The reservation is this worker's own empty file: it is the one name
  // replaced here.
  if (temporary.publish([&] { return ::rename(temporary.c_str(), target.c_str()); }) != 0)
    throw std::system_error(errno, std::generic_category(), "无法保存桌旗设计图");
}

// The outcome of one piece. A design means success and a failure means an error; with neither, the
// stop was already set when the file came up, and the piece counts as finished but not as
// completed.
struct Settled {
  std::size_t index = 0;
  std::optional<fs::path> design;
  std::exception_ptr failure;
};

}  // namespace

// A null stop is replaced by an event of the batch's own, so the rest of the class uses stop_
// without a null check.
TableRunnerBatch::TableRunnerBatch(RunnerBatchSettings settings, std::shared_ptr<platform::StopEvent> stop,
                                   fs::path source_folder, BatchReport report)
    : settings_(std::move(settings)),
      stop_(stop ? std::move(stop) : std::make_shared<platform::StopEvent>()),
      source_folder_(std::move(source_folder)),
      report_(std::move(report)) {}

double TableRunnerBatch::longest_file_lock_hold() const {
  std::lock_guard<std::mutex> held(hold_lock_);
  return longest_hold_;
}

// Runs while the caller still holds file_lock, which is not recursive; the longest hold therefore
// has a mutex of its own, and reading it does not wait for file work.
void TableRunnerBatch::note_hold(double seconds) {
  std::lock_guard<std::mutex> held(hold_lock_);
  longest_hold_ = std::max(longest_hold_, seconds);
}

// The exclusive create tests and takes a name in one step, so two sources with the same stem
// cannot get the same file. With a.png and a_2.png present, n = 1 and n = 2 fail with EEXIST and
// a_3.png is returned. The file stays behind empty until publish_over replaces it.
fs::path TableRunnerBatch::reserve_target(const fs::path& target) {
  const std::lock_guard<std::mutex> held(file_lock);
  // Taken after the lock is acquired, so the time spent waiting for it is not counted as hold
  // time.
  const auto start = Clock::now();
  const fs::path folder = target.parent_path();
  const std::string stem = target.stem().string(), suffix = target.extension().string();
  for (long long n = 1;; ++n) {
    const fs::path candidate = n == 1 ? target : folder / fs::u8path(fmt::format("{}_{}{}", stem, n, suffix));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      note_hold(std::chrono::duration<double>(Clock::now() - start).count());
      return candidate;
    }
    // Just an occupied name moves on to the next number; an error such as a missing folder would
    // repeat for every number and keep the loop running for ever.
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "无法创建桌旗设计图文件");
  }
}

std::optional<fs::path> TableRunnerBatch::process_table_runner(const fs::path& path, const fs::path& output) {
  const RunnerBatchSettings settings = settings_;
  if (stop_->is_set()) return std::nullopt;
  if (report_.log) report_.log(own_line("发送 " + name_of(path) + " 任务"));
  // A runner of its own per file: its submission flags describe this file's
  // requests alone.
  TableRunner runner(stop_, {});

  VImage drawn;
  try {
    drawn = runner.extract_runner_half(path, settings.level);
  } catch (...) {
    // The original exception travels along as the cause, and its message is put behind the prefix.
    ErrorOptions options;
    options.cause = std::current_exception();
    std::string message = "图案生成失败：" + failure_message(options.cause);
    throw Error(std::move(message), std::move(options));
  }
  const RunnerHalfSize* half = find_runner_half_size(settings.level);
  if (!half) throw Error(fmt::format("不支持的尺寸档位：{}", settings.level));
  // Zero percent makes runner_join skip the seam repair, so the two halves meet exactly as
  // mirrored.
  VImage design = runner_join(normalise_runner_half(drawn, HalfSize{half->width, half->height}), 0);
  if (settings.text_mode != "不添加文字") {
    // Typed text is passed on in manual mode alone; the other text modes hand over an empty
    // string, even if the form still held some.
    const std::string manual = settings.text_mode == "手动输入" ? settings.manual_text : std::string();
    design = runner.ai_add_runner_text(design, path, settings.level, manual, settings.text_layout);
  }

  // Encoded before the name is taken, so workers do not queue behind one
  // encoder.
  const std::string png = imaging::encode_png(design, 6);
  const fs::path target = reserve_target(output / fs::u8path(path.stem().string() + ".png"));
  // From here the reserved name exists on disk. A failed write must take the empty file away
  // again, and an error of that removal is dropped so that the first failure is the one that
  // propagates.
  try {
    publish_over(target, png);
  } catch (...) {
    std::error_code ignored;
    fs::remove(target, ignored);
    throw;
  }
  return target;
}

std::string TableRunnerBatch::run_table_runner_parallel(const std::vector<fs::path>& files, const fs::path& output) {
  std::size_t finished = 0;
  report_.tally->begin(files.size());
  std::vector<GenerationTask> tasks;
  std::set<std::string> claimed;
  bool leased = false;
  platform::ThreadGroup pool;
  std::mutex queue_lock;
  std::condition_variable settled_cv;
  std::deque<Settled> settled;
  std::size_t next = 0;  // the next piece a pool thread takes up
  // Moving `next` to the end lets idle threads leave instead of starting further files. The
  // threads use this function's locals by reference, so both the normal and the failing path must
  // join before returning.
  auto join_pool = [&] {
    {
      std::lock_guard<std::mutex> held(queue_lock);
      next = files.size();
    }
    pool.join();
  };

  try {
    fs::create_directories(output);
    for (const fs::path& file : files) {
      GenerationTask task = ojson::object();
      task["refs"] = ojson::array({file.string()});
      task["resume_key"] = file.string();
      task["base_name"] = name_of(file);
      task["prompt_index"] = 1;
      tasks.push_back(std::move(task));
    }
    claimed = claim_sources(tasks);
    // Set after the claim has returned, so the handler below gives back leases only when there are
    // some.
    leased = true;
    std::set<std::string> completed;

    // At least one thread and no more than there are files: a setting of 0 with 3 files gives 1, a
    // setting of 20 gives 3. An empty list starts none, and the settling loop is skipped.
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, settings_.concurrency)), files.size());
    for (std::size_t w = 0; w < workers; ++w) {
      pool.start(fmt::format("{}_{}", RUNNER_THREAD_PREFIX, w), [&] {
        for (;;) {
          std::size_t index;
          {
            std::lock_guard<std::mutex> held(queue_lock);
            if (next >= files.size()) return;
            index = next++;
          }
          Settled result;
          result.index = index;
          // Every index taken must yield exactly one record, or the calling thread would wait for
          // ever; exceptions are therefore carried in the record rather than leaving the thread.
          try {
            result.design = process_table_runner(files[index], output);
          } catch (...) {
            result.failure = std::current_exception();
          }
          {
            std::lock_guard<std::mutex> held(queue_lock);
            settled.push_back(std::move(result));
          }
          settled_cv.notify_one();
        }
      });
    }

    bool cancelling = false;
    while (finished < files.size()) {
      Settled piece;
      {
        std::unique_lock<std::mutex> held(queue_lock);
        settled_cv.wait(held, [&] { return !settled.empty(); });
        piece = std::move(settled.front());
        settled.pop_front();
      }
      const fs::path& source = files[piece.index];
      ++finished;
      if (piece.design) {
        report_.tally->done();
        completed.insert(source.string());
        if (report_.log) report_.log(own_line(name_of(source) + " 任务完成"));
        if (report_.preview) report_.preview(*piece.design);
      } else if (piece.failure) {
        for (GenerationTask& task : tasks)
          if (task["resume_key"] == source.string()) {
            // Marked on the task itself, because the tasks are what collect_unfinished receives at
            // the end.
            task["_failure_code"] = error_code(piece.failure);
            break;
          }
        const std::string detail = failure_line(name_of(source), piece.failure).str();
        if (report_.log) report_.log(detail);
        // Trouble with the main log or the failure log must not end a batch whose other pieces are
        // still running.
        try {
          if (report_.main_log) report_.main_log(detail);
        } catch (...) {
        }
        try {
          const std::lock_guard<std::mutex> held(file_lock);
          const auto start = Clock::now();
          std::ofstream log(output / RUNNER_FAILURE_LOG, std::ios::binary | std::ios::app);
          log << "[" << format_local_now("%Y-%m-%dT%H:%M:%S") << "] " << public_display_text(detail) << "\n";
          note_hold(std::chrono::duration<double>(Clock::now() - start).count());
        } catch (...) {
        }
      }
      if (report_.progress) report_.progress(finished);
      if (stop_->is_set() && !cancelling) {
        cancelling = true;
        // Pieces no pool thread has taken up settle now, as cancelled.
        std::lock_guard<std::mutex> held(queue_lock);
        // With 10 files and `next` at 4, indexes 4 to 9 are queued as cancelled and `next` becomes
        // 10. The four already taken still report themselves, so the count reaches 10.
        // `cancelling` keeps this to one pass.
        for (; next < files.size(); ++next) settled.push_back(Settled{next, std::nullopt, cancelled_piece()});
      }
    }
    // Joined first, so no source is released while a thread may still be reading it.
    join_pool();
    release_sources(claimed);
    // Cleared at once, so a failure while collecting does not release the same claims twice.
    leased = false;

    const UnfinishedCollection collection = collect_unfinished(tasks, completed, source_folder_, output);
    if (collection.folder && report_.log)
      report_.log(own_line(fmt::format("未完成原图归集：{}（{} 张）", collection.folder->string(), collection.moved.size())));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    join_pool();
    if (leased) release_sources(claimed);
    // Our own sentence around the failure's fixed summary: the summary is
    // already public wording and keeps its code.
    const std::string line = public_status_text("桌旗批量任务中断：" + error_summary(failure));
    if (report_.log) report_.log(line);
    try {
      if (report_.main_log) report_.main_log(line);
    } catch (...) {
    }
  }
  return report_.tally->end_line();
}

}  // namespace kestrune::tools::table_runner
