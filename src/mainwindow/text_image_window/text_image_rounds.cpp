#include "mainwindow/text_image_window/text_image_rounds.h"

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "batch/round_state.h"
#include "platform/worker_pool.h"

namespace kestrune::text_image {

namespace {

enum RoundJobState : int { round_job_queued = 0, round_job_started = 1, round_job_cancelled = 2 };

// Below the window's thread: a pool of encoders and decoders, as many as
// twenty, must not hold back the turns of the Tk thread and of Tcl's notifier.
constexpr int kRoundsPoolNice = 10;

}  // namespace

RoundsOutcome run_rounds(const std::vector<std::string>& prompts, std::shared_ptr<platform::StopEvent> stop,
                         PromptTask task, const RoundReports& reports, const RoundsOptions& options) {
  const std::size_t concurrency = static_cast<std::size_t>(std::max(1, options.concurrency));
  // Shared with the jobs: a task that outlives the rounds still has its ring
  // to report to.
  auto results = std::make_shared<batch::ResultQueue>(prompts.size());
  platform::WorkerPool pool(static_cast<int>(concurrency), "文生图窗口任务", platform::WorkerPool::OnClose::leave_running);
  // Fewer threads only slow the round; none at all cannot run it.
  pool.start_all();

  std::vector<std::pair<std::size_t, std::string>> pending;
  pending.reserve(prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) pending.emplace_back(i + 1, prompts[i]);
  std::map<std::size_t, std::shared_ptr<std::atomic<int>>> active;
  // Tasks not yet begun never run; running ones finish on their own.
  auto shut_down = [&] {
    for (auto& [index, state] : active) {
      int expected = round_job_queued;
      state->compare_exchange_strong(expected, round_job_cancelled);
    }
    pool.close();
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
          auto state = std::make_shared<std::atomic<int>>(round_job_queued);
          pool.submit([results, task, state, index = current[next].first, prompt = current[next].second] {
            int expected = round_job_queued;
            if (!state->compare_exchange_strong(expected, round_job_started)) return;
            setpriority(PRIO_PROCESS, static_cast<id_t>(platform::current_thread_id()), kRoundsPoolNice);
            batch::ResultItem item;
            item.task = index;
            try {
              item.name = task(index, prompt).string();
              item.ok = true;
            } catch (...) {
              item.failure = std::current_exception();
            }
            results->push(std::move(item));
          });
          active.emplace(current[next].first, std::move(state));
          ++next;
        }
      };
      submit();
      while (!active.empty()) {
        std::optional<batch::ResultItem> item = results->try_pop();
        if (!item) {
          results->wait(options.slice);
          continue;
        }
        for (; item; item = results->try_pop()) {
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
