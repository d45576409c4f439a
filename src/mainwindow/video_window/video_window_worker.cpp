/*
 * Runs a video window's tasks on a thread pool and reports through the RunSink. run_worker calls
 * hand_over_all, which submits positions of run.tasks; each job calls run_task and puts its result
 * in VideoOutcomes, the state the threads share under its mutex. The worker thread alone takes
 * results out, counts them and logs them. sent_without_reply and held_by_earlier_answer use the
 * same task_key as run_task to sort out tasks left open by earlier runs.
 */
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
#include "platform/worker_pool.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune::video_window {

namespace fs = std::filesystem;

// The pending job is looked up before `unconfirmed` is considered: a job that can be fetched needs
// no new submission, whatever was chosen at the start.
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
  // Spares building a key for each task, which for image tasks involves the file's size and
  // modification time.
  if (!any_sent_video()) return out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string key = task_key(run, tasks[i]);
    // A task with a pending job is left out, since run_task will fetch that one without sending.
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

// run_task either returns or throws, so a finished job sets `saved` or `failure`, not both.
struct VideoOutcome {
  std::size_t position = 0;
  std::optional<fs::path> saved;
  std::exception_ptr failure;
};

// What the pool's jobs hand back to the worker.
struct VideoOutcomes {
  std::mutex mutex;
  std::condition_variable landed;
  std::deque<VideoOutcome> finished;
};

// The worker's loop up to the pool's end; counts into `end`.
void hand_over_all(const Run& run, const RunSink& sink, RunEnd& end, long long& done) {
  const std::size_t total = run.tasks.size();
  const auto concurrency = static_cast<std::size_t>(std::max<long long>(1, run.values.concurrency));
  // Declared before the pool and so destroyed after it: jobs still running while the pool closes
  // can lock the mutex and store their outcome.
  VideoOutcomes outcomes;
  // The jobs reach the run and the sink, which belong to the caller: closing
  // waits for the running ones. A position waits in the queue only when
  // fewer threads could start than asked for.
  const std::size_t threads = std::min(concurrency, total);
  platform::WorkerPool pool(static_cast<int>(threads), "VideoGenerationTask",
                            platform::WorkerPool::OnClose::drop_waiting);
  if (threads > 0) pool.start_all();  // not one thread: nothing could run

  // pending_index is the next task to hand over, `active` the number handed over but not yet
  // collected. With 5 tasks and concurrency 2, positions 0 and 1 go out at once, and each
  // collected outcome frees a place for the next.
  std::size_t pending_index = 0;
  std::size_t active = 0;
  while (pending_index < total || active > 0) {
    while (!run.stop_event->is_set() && pending_index < total && active < concurrency) {
      // The position is copied into the job because pending_index moves on before the job runs;
      // the rest outlives the pool and is held by reference.
      pool.submit([&outcomes, &run, &sink, position = pending_index] {
        VideoOutcome outcome;
        outcome.position = position;
        // Every exception must become an outcome. A job that left none would keep `active` above
        // zero and the loop waiting for good.
        try {
          outcome.saved = run_task(run.values, run.tasks[position], sink, run.stop_event);
        } catch (...) {
          outcome.failure = std::current_exception();
        }
        std::lock_guard lock(outcomes.mutex);
        outcomes.finished.push_back(std::move(outcome));
        outcomes.landed.notify_all();
      });
      ++pending_index;
      ++active;
    }
    // After a stop with nothing in flight, pending_index may still be below `total`; without this
    // exit the loop would go round forever.
    if (active == 0) break;
    std::deque<VideoOutcome> finished;
    {
      std::unique_lock lock(outcomes.mutex);
      // A timeout leaves the list empty and simply leads round the loop again.
      outcomes.landed.wait_for(lock, std::chrono::milliseconds(500), [&] { return !outcomes.finished.empty(); });
      // Taken out in one step under the lock, so that logging below does not hold up jobs that are
      // finishing.
      finished.swap(outcomes.finished);
    }
    for (VideoOutcome& outcome : finished) {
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
  // Kept outside the try, like `end`, so the counts reached before a failure still make the
  // summary.
  long long done = 0;
  try {
    hand_over_all(run, sink, end, done);
  } catch (...) {
    sink.emit_own("视频任务中断：" + public_display_text(std::current_exception()));
  }
  end.final_word = std::string(run.stop_event->is_set() ? STOPPED_NEW : ALL_DONE);
  // Ten tasks with six collected give 4. When the loop ends normally nothing is in flight, so
  // these are the tasks not handed over.
  end.unsent = static_cast<long long>(run.tasks.size()) - done;
  // The summary goes out before sink.finished, which returns the buttons to idle.
  sink.emit_own(summary_line(end.final_word, end.success, end.failed, end.unsent));
  sink.finished(final_status(end.final_word, end.success, end.failed));
  return end;
}

}  // namespace kestrune::video_window
