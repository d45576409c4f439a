#include "mainwindow/video_window/video_window_worker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "generation/client/provider_errors.h"
#include "generation/video/pending_video.h"
#include "generation/video/video_task_client.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune::video_window {

namespace fs = std::filesystem;

fs::path run_task(const RunValues& run, const VideoTask& task, const RunSink& sink,
                  const std::shared_ptr<platform::StopEvent>& stop_event) {
  const std::string key = task_key(run, task);
  if (const std::optional<PendingVideo> pending = find_pending_video(key)) {
    // Paid for by an earlier run that never saved it: fetched, never sent
    // again. A stopped run leaves it for the next one.
    if (stop_event && stop_event->is_set()) throw Error("任务已停止，未提交。");
    sink.emit_own(std::string(PENDING_LINE) + task.output.filename().string());
    return resume_pending_video(*pending, task.output, sink.emit, stop_event);
  }
  if (task.unconfirmed) {
    sink.emit_own(std::string(UNCONFIRMED_LINE) + task.output.filename().string());
    throw Error(std::string(UNCONFIRMED_SUBMISSION_TEXT), {.code = std::string(UNCONFIRMED_SUBMISSION_CODE)});
  }
  ojson payload = request_payload(run, task);
  sink.emit_own(submit_line(task));
  return create_poll_download_video(std::move(payload), task.output, sink.emit, stop_event, key);
}

std::vector<std::size_t> sent_without_reply(const RunValues& run, const std::vector<VideoTask>& tasks) {
  std::vector<std::size_t> out;
  if (!any_sent_video()) return out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string key = task_key(run, tasks[i]);
    if (!find_pending_video(key) && !find_sent_videos(key).empty()) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> held_by_earlier_answer(const RunValues& run, const std::vector<VideoTask>& tasks) {
  std::vector<std::size_t> out;
  if (!any_sent_video()) return out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string key = task_key(run, tasks[i]);
    if (!find_pending_video(key) && held_by_answer(key)) out.push_back(i);
  }
  return out;
}

namespace {

struct Outcome {
  std::size_t position = 0;
  std::optional<fs::path> saved;
  std::exception_ptr failure;
};

// The run's pool: the worker queues task positions, the threads queue
// outcomes. Shared with its threads, so none runs into a freed pool.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::size_t> queue;
  std::deque<Outcome> finished;
  bool closing = false;
  std::size_t alive = 0;
};

void pool_thread(const std::shared_ptr<Pool>& pool, const Run& run, const RunSink& sink) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    pool->work.wait(lock, [&] { return pool->closing || !pool->queue.empty(); });
    if (pool->queue.empty()) break;
    Outcome outcome;
    outcome.position = pool->queue.front();
    pool->queue.pop_front();
    lock.unlock();
    try {
      outcome.saved = run_task(run.values, run.tasks[outcome.position], sink, run.stop_event);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    lock.lock();
    pool->finished.push_back(std::move(outcome));
    pool->done.notify_all();
  }
  // The run and the sink belong to the worker, which waits for this.
  --pool->alive;
  pool->done.notify_all();
}

// The worker's loop up to the pool's end; counts into `end`.
void hand_over_all(const Run& run, const RunSink& sink, RunEnd& end, long long& done) {
  const std::size_t total = run.tasks.size();
  const auto concurrency = static_cast<std::size_t>(std::max<long long>(1, run.values.concurrency));
  auto pool = std::make_shared<Pool>();
  struct Shutdown {
    std::shared_ptr<Pool> pool;
    ~Shutdown() {
      std::unique_lock lock(pool->mutex);
      pool->closing = true;
      pool->work.notify_all();
      pool->done.wait(lock, [&] { return pool->alive == 0; });
    }
  } shutdown{pool};

  const std::size_t threads = std::min(concurrency, total);
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(pool->mutex);
      ++pool->alive;
    }
    try {
      platform::spawn_daemon("VideoGenerationTask", [pool, &run, &sink] { pool_thread(pool, run, sink); });
    } catch (...) {
      std::lock_guard lock(pool->mutex);
      --pool->alive;
      if (pool->alive == 0) throw;  // not one thread: nothing could run
      break;
    }
  }

  std::size_t pending_index = 0;
  std::size_t active = 0;
  while (pending_index < total || active > 0) {
    while (!run.stop_event->is_set() && pending_index < total && active < concurrency) {
      std::lock_guard lock(pool->mutex);
      pool->queue.push_back(pending_index++);
      ++active;
      pool->work.notify_one();
    }
    if (active == 0) break;
    std::deque<Outcome> finished;
    {
      std::unique_lock lock(pool->mutex);
      pool->done.wait_for(lock, std::chrono::milliseconds(500), [&] { return !pool->finished.empty(); });
      finished.swap(pool->finished);
    }
    for (Outcome& outcome : finished) {
      --active;
      ++done;
      const VideoTask& task = run.tasks[outcome.position];
      if (outcome.saved) {
        ++end.success;
        sink.emit_own(saved_line(*outcome.saved));
      } else {
        ++end.failed;
        sink.emit_own(failed_line(task, outcome.failure));
      }
      sink.progress(done, running_status(done, total, end.success, end.failed));
    }
  }
}

}  // namespace

RunEnd run_worker(const Run& run, const RunSink& sink) {
  RunEnd end;
  long long done = 0;
  try {
    hand_over_all(run, sink, end, done);
  } catch (...) {
    sink.emit_own("视频任务中断：" + public_display_text(std::current_exception()));
  }
  end.final_word = std::string(run.stop_event->is_set() ? STOPPED_NEW : ALL_DONE);
  end.unsent = static_cast<long long>(run.tasks.size()) - done;
  sink.emit_own(summary_line(end.final_word, end.success, end.failed, end.unsent));
  sink.finished(final_status(end.final_word, end.success, end.failed));
  return end;
}

}  // namespace kestrune::video_window
