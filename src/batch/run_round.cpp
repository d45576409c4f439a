// The round of a batch run and the threads of its tasks: tasks are submitted
// in plan order with at most `concurrency` in flight (background waiting
// included), each on a daemon thread of its own that reports exactly one
// result; the run's thread takes the results without blocking and settles
// each one by its class; the end status follows the round.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "batch/engine_support.h"
#include "batch/resume_records.h"
#include "batch/run_engine.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/task_snapshot.h"
#include "core/url_mask.h"
#include "generation/client/image_client_save.h"
#include "records/client_messages.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"

namespace kestrune::batch {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPauseStep{200};
constexpr milliseconds kIdleStep{200};
constexpr std::chrono::seconds kBackgroundWait{180};
constexpr std::chrono::seconds kCapacityLineEvery{30};

// Waits `length`, or less once the run is stopped.
void wait_unless_stopped(BatchRun& run, ClientClock::duration length) {
  if (run.timing.pause) {
    run.timing.pause(length);
    return;
  }
  run.stop_event->wait_for(std::chrono::ceil<milliseconds>(length));
}

// "<base_name> 第 <prompt_index>" of a task's log lines.
std::string task_label(const GenerationTask& task) {
  return fmt::format("{} 第 {}", member_form(task, "base_name"), member_form(task, "prompt_index"));
}

// Moves `entries` to background waiting, each with one log line and one step
// of the window's counter.
void move_to_background(BatchRun& run, std::vector<InFlightTask>& entries, std::string_view word) {
  for (InFlightTask& entry : entries) {
    run.background_tasks.push_back(entry);
    run.host->background_delta(1);
    std::string label;
    {
      // The task's thread may be changing its record right now.
      BatchRun::ResumeHeld held = run.hold_resume_lock();
      label = task_label(run.all_tasks[entry.task]);
    }
    run.run_log(own_line(fmt::format("{}{} 张。", word, label)));
  }
}

// The in-flight entry of `task`, taken out of `entries`.
std::optional<InFlightTask> take_entry(std::vector<InFlightTask>& entries, std::size_t task) {
  auto it = std::find_if(entries.begin(), entries.end(), [task](const InFlightTask& e) { return e.task == task; });
  if (it == entries.end()) return std::nullopt;
  InFlightTask entry = *it;
  entries.erase(it);
  return entry;
}

// Settles every result already on the queue; false when there was none.
bool settle_ready(BatchRun& run) {
  bool received = false;
  while (std::optional<ResultItem> item = run.result_queue->try_pop()) {
    received = true;
    bool was_background = false;
    std::optional<InFlightTask> entry = take_entry(run.active_tasks, item->task);
    if (!entry) {
      entry = take_entry(run.background_tasks, item->task);
      if (!entry) continue;
      was_background = true;
      run.host->background_delta(-1);
    }
    settle_result(run, *item, was_background);
  }
  return received;
}

// The delay between two submissions, settling the results that arrive
// meanwhile; shorter once the run is stopped.
void wait_settling(BatchRun& run, ClientClock::duration length) {
  if (run.timing.pause) {
    run.timing.pause(length);
    settle_ready(run);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + length;
  while (!run.should_stop()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= ClientClock::duration::zero()) return;
    run.result_queue->wait(std::min<ClientClock::duration>(left, kIdleStep));
    settle_ready(run);
  }
}

// The whole snapshot, rewritten with the settled task's new fields. A folder
// that refuses it ends no round: the other tasks still get their lines and
// the run its end.
void write_snapshot(BatchRun& run) {
  BatchRun::ResumeHeld held = run.hold_resume_lock();
  run.resume_data->set_snapshot(serialize_generation_tasks(run.all_tasks));
  try {
    run.resume_data->write();
  } catch (...) {
    run.records_write_failed(std::current_exception());
  }
}

// The run log line of a settled failure; `own` when its reason is the
// program's own and must reach the log as written.
struct SettledLine {
  std::string text;
  bool own = false;
};

// Settles a failure by its class; returns the run log line. A line about
// one task names it as it is and ends in the failure's reason and code.
SettledLine settle_failure(BatchRun& run, std::size_t position, const std::exception_ptr& failure,
                           const std::string& summary) {
  GenerationTask& task = run.all_tasks[position];
  const std::string label = task_label(task);
  const std::string& subject = label;
  const std::string reason = failure_reason(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const DependencyUnavailable&) {
    return {failure_text(failure)};
  } catch (const PrimaryRouteFailureLimitReached&) {
    run.stop_event->set();
    return {own_line(fmt::format("1K主线路已连续失败 {} 次，已停止本批后续测试，所有图片规格均只使用一条线路。原因：{}",
                                 builtin_service()->fallback_failure_threshold, summary))};
  } catch (const SubmittedTaskError&) {
    if (member_set(task, "runner_design")) {
      BatchRun::ResumeHeld held = run.hold_resume_lock();
      task["_submission_state"] = "accepted";
    }
    return {own_line(fmt::format("未完成：{} 张；{}", subject, reason))};
  } catch (const CompletedResultPending& pending) {
    const std::string url = mask_url_secrets(pending.result_url);
    {
      BatchRun::ResumeHeld held = run.hold_resume_lock();
      const ojson* index = settings_value(task, "prompt_index");
      run.resume_data->append_pending_download(pending_download_entry(
          pending.task_id, url, member_text(task, "base_name"),
          index ? ojson(json_whole_number(*index, "prompt_index")) : ojson(), run.clock()));
      run.resume_data->set("updated_at", record_time(run.clock()));
      run.resume_data->write();
    }
    SellerLine line(fmt::format("待下载：{} 张已在服务端生成成功，但本机暂未能下载；已记录为待下载，停止重复提交。",
                                label));
    // The result's address stays in the resume record; the wording would
    // take it out of the line anyway.
    line.own("task_id=").outside(pending.task_id);
    return {line.str()};
  } catch (const GeneratedImageSaveError& e) {
    // The sentence is the program's: the file it could not write, with the
    // system's reason.
    return {own_line(fmt::format("本地保存失败：{} 张；图片未重新生成。原因：{}（错误代码：E-SAVE）", subject,
                                 save_failure_detail(e.message()))),
            true};
  } catch (...) {
  }
  {
    BatchRun::ResumeHeld held = run.hold_resume_lock();
    task["_attempted_once"] = true;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ReferenceNotPicture&) {
    // Nothing of the task was sent; the reason names the seller's own files.
    return {own_line(fmt::format("未完成：{} 张；未提交。{}", subject, reason)), true};
  } catch (...) {
  }
  // A task its records refused to mark as possibly sent was not sent.
  if (const std::optional<std::string> why = not_submitted_reason(failure))
    return {own_line(fmt::format("未完成：{} 张；未提交。原因：{}（错误代码：{}）", subject, *why, NOT_SUBMITTED_CODE)),
            true};
  return {own_line(fmt::format("未完成：{} 张；仅提交一次，不重试生成。原因：{}", subject, reason))};
}

}  // namespace

void mark_task_terminal(BatchRun& run, std::size_t task) {
  if (!run.terminal_tasks.insert(task).second) return;
  ++run.done;
  run.host->progress(std::nullopt, static_cast<long long>(run.done));
}

void submit_one(BatchRun& run, std::size_t task) {
  const GenerationTask& record = run.all_tasks.at(task);
  run.active_tasks.push_back(InFlightTask{task, run.timing.clock(), false});
  const std::string counted =
      fmt::format("{} 第 {}/{} 张", member_form(record, "base_name"), member_form(record, "prompt_index"),
                  member_form(record, "prompt_total"));
  run.run_log(own_line("提交任务：" + counted + "。"));
  if (run.announced_tasks.insert(task).second) run.log(own_line("发送任务：" + counted));
  // The entry is stored first, so a result never arrives before it; the
  // thread holds the run so that nothing it reaches goes before it ends.
  std::shared_ptr<BatchRun> shared = run.shared_from_this();
  platform::spawn_daemon("批量任务", [shared, task] { task_worker(shared, task); });
  run.active_tasks.back().thread_started = true;
  ++run.started_threads;
}

std::string execute_task(BatchRun& run, std::size_t task) {
  while (run.host->pause_flag().load() && !run.should_stop()) wait_unless_stopped(run, kPauseStep);
  if (run.should_stop()) throw Error("任务已停止");
  if (!run.task_body) throw Error("本批次尚未准备好执行任务。");
  return run.task_body(run, task);
}

void task_worker(const std::shared_ptr<BatchRun>& shared, std::size_t task) noexcept {
  BatchRun& run = *shared;
  ResultItem item;
  item.task = task;
  std::shared_ptr<platform::StopEvent> release;
  try {
    const std::string pipeline_id = member_text(run.all_tasks[task], "pipeline_id");
    if (!pipeline_id.empty())
      if (auto event = run.pipeline_events.find(pipeline_id); event != run.pipeline_events.end())
        release = event->second;
  } catch (...) {
  }
  try {
    item.name = execute_task(run, task);
    item.ok = true;
  } catch (...) {
    item.ok = false;
    item.name.clear();
    item.failure = std::current_exception();
    try {
      std::string code, history_id;
      {
        BatchRun::ResumeHeld held = run.hold_resume_lock();
        code = member_text(run.all_tasks[task], "_failure_code");
        history_id = member_text(run.all_tasks[task], "history_id");
      }
      if (code == "E-SAVE")
        task_history::update(history_id, ojson{{"download", "保存失败"},
                                               {"error_code", "E-SAVE"},
                                               {"error", failure_text(item.failure)}});
    } catch (...) {
    }
  }
  // The one report of this thread; the task's stages are released after it.
  run.result_queue->push(std::move(item));
  if (release) release->set();
}

void settle_result(BatchRun& run, const ResultItem& item, bool was_background) {
  if (item.ok) {
    mark_task_terminal(run, item.task);
    const std::string line = own_line(std::string(was_background ? "后台完成" : "完成") + "：" + item.name);
    run.log(line);
    run.run_log(line);
    return;
  }
  // A failure after a stop leaves the task as its thread left it, for the
  // resume path to decide about.
  if (run.should_stop()) return;
  const std::string code = error_code(item.failure);
  const std::string summary = error_summary(item.failure);
  {
    BatchRun::ResumeHeld held = run.hold_resume_lock();
    run.all_tasks.at(item.task)["_failure_code"] = code;
  }
  mark_task_terminal(run, item.task);
  const SettledLine line = settle_failure(run, item.task, item.failure, summary);
  if (line.own)
    run.run_log_own(line.text);
  else
    run.run_log(line.text);
  // The seller sees in the window which photo did not finish, and why.
  run.log(line.text);
  write_snapshot(run);
}

void run_round(BatchRun& run) {
  if (run.should_stop()) return;
  const std::size_t count = run.tasks.size();
  run.run_log(fmt::format("开始第 1 轮：已载入任务快照 {} 个。", count));
  run.result_queue = std::make_shared<ResultQueue>(count);
  run.active_tasks.clear();
  run.background_tasks.clear();
  const std::size_t limit = static_cast<std::size_t>(std::max(1, run.concurrency));
  std::size_t next_index = 0;
  std::optional<ClientClock::time_point> last_capacity_log;
  auto in_flight = [&run] { return run.active_tasks.size() + run.background_tasks.size(); };

  while (next_index < count || !run.active_tasks.empty() || !run.background_tasks.empty()) {
    while (run.host->pause_flag().load() && !run.should_stop()) wait_unless_stopped(run, kPauseStep);

    if (run.should_stop()) {
      std::vector<InFlightTask> moving;
      moving.swap(run.active_tasks);
      move_to_background(run, moving, "停止后继续后台等待：");
      next_index = count;
    }

    while (!run.should_stop() && next_index < count && in_flight() < limit) {
      submit_one(run, run.tasks[next_index]);
      ++next_index;
      if (run.delay > 0) {
        const std::chrono::duration<double> delay(std::min(run.delay, 86400.0));
        // Results that come while the submissions go out move the bar now,
        // not once the last request has gone.
        wait_settling(run, std::chrono::duration_cast<ClientClock::duration>(delay));
      }
    }

    const ClientClock::time_point now = run.timing.clock();
    {
      std::vector<InFlightTask> aged;
      auto young = std::stable_partition(run.active_tasks.begin(), run.active_tasks.end(),
                                         [&](const InFlightTask& e) { return now - e.started < kBackgroundWait; });
      aged.assign(young, run.active_tasks.end());
      run.active_tasks.erase(young, run.active_tasks.end());
      move_to_background(run, aged, "转后台等待：");
    }

    if (next_index < count && !run.background_tasks.empty() && in_flight() >= limit &&
        (!last_capacity_log || now - *last_capacity_log >= kCapacityLineEvery)) {
      run.run_log(fmt::format("队列状态：处理中 {} 项，后台等待 {} 项；合计不超过并发 {}，暂不增加新请求。",
                              run.active_tasks.size(), run.background_tasks.size(), run.concurrency));
      last_capacity_log = now;
    }

    if (!settle_ready(run)) {
      if (run.timing.pause)
        run.timing.pause(kIdleStep);
      else
        run.result_queue->wait(kIdleStep);
    }
  }
}

void write_end_status(BatchRun& run) {
  // A progress text the folder refuses leaves the end to be told all the same.
  auto write_status = [&run](const BatchRun::ResumeHeld& held, std::string_view status) {
    try {
      run.write_resume_status(held, status);
    } catch (...) {
      run.records_write_failed(std::current_exception());
    }
  };
  if (run.should_stop()) {
    {
      BatchRun::ResumeHeld held = run.hold_resume_lock();
      write_status(held, STATUS_STOPPED);
    }
    run.run_log("批量任务已停止。");
    return;
  }
  const std::size_t total = run.total_tasks.value_or(run.all_tasks.size());
  run.done = total;
  {
    BatchRun::ResumeHeld held = run.hold_resume_lock();
    // The bar ends on what was made: a round whose tasks failed is not full.
    std::size_t made = 0;
    for (const auto& task : run.all_tasks) made += run.valid_completed_keys.count(member_text(task, "resume_key"));
    run.host->progress(static_cast<long long>(total), static_cast<long long>(std::min(made, total)));
    write_status(held, run.valid_completed_keys.size() < run.all_tasks.size() ? STATUS_ROUND_OVER : STATUS_ALL_DONE);
  }
  run.run_log("批量任务结束。");
}

}  // namespace kestrune::batch
