#include "mainwindow/text_image_window/text_image_rounds.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "batch/round_state.h"

namespace kestrune::text_image {

namespace {

enum JobState : int { queued = 0, started = 1, cancelled = 2 };

struct Job {
  std::size_t index = 0;
  std::string prompt;
  std::shared_ptr<std::atomic<int>> state;
};

// What the pool threads share with the rounds; every thread holds it, so a
// task that outlives the rounds still has its queue to report to.
struct Pool {
  explicit Pool(std::size_t capacity) : results(capacity) {}
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  bool shut = false;
  batch::ResultQueue results;
};

// Below the window's thread: a pool of encoders and decoders, as many as
// twenty, must not hold back the turns of the Tk thread and of Tcl's notifier.
constexpr int kPoolNice = 10;

void pool_thread(const std::shared_ptr<Pool>& pool, const PromptTask& task) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(platform::current_thread_id()), kPoolNice);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(pool->mutex);
      pool->work.wait(lock, [&] { return pool->shut || !pool->jobs.empty(); });
      if (pool->jobs.empty()) return;
      job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
    }
    int expected = queued;
    if (!job.state->compare_exchange_strong(expected, started)) continue;
    batch::ResultItem item;
    item.task = job.index;
    try {
      item.name = task(job.index, job.prompt).string();
      item.ok = true;
    } catch (...) {
      item.failure = std::current_exception();
    }
    pool->results.push(std::move(item));
  }
}

}  // namespace

RoundsOutcome run_rounds(const std::vector<std::string>& prompts, std::shared_ptr<platform::StopEvent> stop,
                         PromptTask task, const RoundReports& reports, const RoundsOptions& options) {
  const std::size_t concurrency = static_cast<std::size_t>(std::max(1, options.concurrency));
  auto pool = std::make_shared<Pool>(prompts.size());
  for (std::size_t t = 0; t < concurrency; ++t) {
    try {
      platform::spawn_daemon("文生图窗口任务", [pool, task] { pool_thread(pool, task); });
    } catch (...) {
      // Fewer threads only slow the round; none at all cannot run it.
      if (t == 0) throw;
      break;
    }
  }

  std::vector<std::pair<std::size_t, std::string>> pending;
  pending.reserve(prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) pending.emplace_back(i + 1, prompts[i]);
  std::map<std::size_t, std::shared_ptr<std::atomic<int>>> active;
  // Tasks not yet begun never run; running ones finish on their own.
  auto shut_down = [&] {
    std::lock_guard lock(pool->mutex);
    for (auto& [index, state] : active) {
      int expected = queued;
      state->compare_exchange_strong(expected, cancelled);
    }
    pool->jobs.clear();
    pool->shut = true;
    pool->work.notify_all();
  };

  RoundsOutcome out;
  int round_no = 0;
  try {
    while (!pending.empty() && !stop->is_set()) {
      ++round_no;
      std::vector<std::pair<std::size_t, std::string>> current = std::move(pending);
      pending.clear();
      std::size_t next = 0;
      active.clear();
      if (reports.round_started) reports.round_started(round_no, current.size());
      auto submit = [&] {
        while (next < current.size() && active.size() < concurrency && !stop->is_set()) {
          auto state = std::make_shared<std::atomic<int>>(queued);
          {
            std::lock_guard lock(pool->mutex);
            pool->jobs.push_back({current[next].first, current[next].second, state});
          }
          pool->work.notify_one();
          active.emplace(current[next].first, std::move(state));
          ++next;
        }
      };
      submit();
      while (!active.empty()) {
        std::optional<batch::ResultItem> item = pool->results.try_pop();
        if (!item) {
          pool->results.wait(options.slice);
          continue;
        }
        for (; item; item = pool->results.try_pop()) {
          active.erase(item->task);
          if (item->ok) {
            ++out.done;
            if (reports.saved) reports.saved(item->task, std::filesystem::path(item->name), out.done);
          } else {
            ++out.failed;
            if (reports.failed) reports.failed(round_no, item->task, item->failure);
          }
        }
        submit();
      }
      if (stop->is_set()) break;
    }
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
  out.remaining = static_cast<long long>(pending.size());
  out.stopped = stop->is_set();
  return out;
}

}  // namespace kestrune::text_image
