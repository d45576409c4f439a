// The tail of a batch run: the failure handler, which takes an ordinary
// failure of the run body, and the closing steps, which run on every way out:
// they wait for every task thread the run started, give the codes of results
// nobody settled to their tasks, correct the window's background counter, end
// the run's claim on its source photos and its output names, collect the
// photos of unfinished tasks, and give the run controls back when the run still
// owns them.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "batch/engine_support.h"
#include "batch/resume_records.h"
#include "batch/run_engine.h"
#include "core/error.h"
#include "core/task_snapshot.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/run_notices.h"
#include "records/run_outcome.h"
#include "records/source_leases.h"
#include "records/client_messages.h"

namespace kestrune::batch {

namespace {

constexpr std::chrono::milliseconds kJoinSlice{250};

// Step 1: every task thread the run started has put its one result.
void wait_for_task_threads(BatchRun& run) {
  if (!run.result_queue || run.started_threads == 0) return;
  ResultQueue& queue = *run.result_queue;
  while (queue.put_count() < run.started_threads) {
    if (run.timing.pause)
      run.timing.pause(kJoinSlice);
    else
      queue.wait_put(run.started_threads, kJoinSlice);
  }
}

// Step 2: the failure codes of results that were put but never settled.
void settle_leftover_results(BatchRun& run, const std::vector<InFlightTask>& pending) {
  if (pending.empty() || !run.result_queue) return;
  while (std::optional<ResultItem> item = run.result_queue->try_pop()) {
    if (item->ok) continue;
    const bool ours = std::any_of(pending.begin(), pending.end(),
                                  [&](const InFlightTask& e) { return e.task == item->task; });
    if (!ours) continue;
    const std::string code = error_code(item->failure);
    BatchRun::ResumeHeld held = run.hold_resume_lock();
    run.all_tasks.at(item->task)["_failure_code"] = code;
  }
  if (const std::size_t waiting = run.background_tasks.size())
    run.host->background_delta(-static_cast<int>(waiting));
}

// Step 5: what the collection leaves in place.
std::vector<fs::path> protected_refs(const BatchRun& run) {
  std::vector<fs::path> kept;
  for (const auto& task : run.all_tasks) {
    kept.emplace_back(member_text(task, "style_reference"));
    if (run.reference_mode) {
      const std::vector<fs::path> refs = task_paths(task, "refs");
      if (!refs.empty()) kept.push_back(refs.front());
    }
  }
  if (run.fixed_reference) kept.push_back(*run.fixed_reference);
  auto every_ref = [&] {
    for (const auto& task : run.all_tasks)
      for (fs::path& ref : task_paths(task, "refs")) kept.push_back(std::move(ref));
  };
  if (settings_flag(run.settings, "transfer_pipeline")) every_ref();
  if (settings_flag(run.settings, "custom_name_batch")) every_ref();
  return kept;
}

// Step 7: the moved refs and the moves themselves go into the batch file.
void record_collection(BatchRun& run, const UnfinishedCollection& collected) {
  BatchRun::ResumeHeld held = run.hold_resume_lock();
  BatchFile& file = *run.resume_data;
  file.set_snapshot(serialize_generation_tasks(run.all_tasks));
  const ojson* earlier = settings_value(file.data(), "source_moves");
  ojson moves = earlier && earlier->is_object() ? *earlier : ojson::object();
  for (auto it = collected.moved.begin(); it != collected.moved.end(); ++it) moves[it.key()] = it.value();
  file.set("source_moves", std::move(moves));
  file.write();
}

// A task whose request may have left but whose outcome never came carries
// that in its record, never the code of a task that was not sent: a seller
// who read "not submitted" would send it again and pay twice.
struct Unconfirmed {
  std::size_t marked = 0;
  // Those whose record "继续取回旧结果" can fetch.
  std::size_t fetchable = 0;
};
Unconfirmed mark_unconfirmed_submissions(BatchRun& run, const std::set<std::string>& completed) {
  BatchRun::ResumeHeld held = run.hold_resume_lock();
  Unconfirmed out;
  for (auto& task : run.all_tasks) {
    if (completed.count(member_text(task, "resume_key"))) continue;
    if (unfinished_failure_code(task) != UNCONFIRMED_SUBMISSION_CODE) continue;
    task["_failure_code"] = std::string(UNCONFIRMED_SUBMISSION_CODE);
    ++out.marked;
    const ojson* retrieval = settings_value(task, "_retrieval");
    if (retrieval && retrieval->is_object()) ++out.fetchable;
  }
  return out;
}

// Steps 5 to 8; returns the folder the unfinished photos went to.
std::optional<fs::path> collect_unfinished_sources(BatchRun& run) {
  try {
    const std::vector<fs::path> kept = protected_refs(run);
    const std::set<std::string> completed(run.valid_completed_keys.begin(), run.valid_completed_keys.end());
    const Unconfirmed unconfirmed = mark_unconfirmed_submissions(run, completed);
    UnfinishedCollection collected;
    std::exception_ptr partial_failure;
    try {
      collected = collect_unfinished(run.all_tasks, completed, run.input_dir, run.output_dir, kept, run.clock());
    } catch (UnfinishedCollectionError& failure) {
      // The photos moved before the failure stay moved, and every task's refs
      // already point at them: the batch file must say where they went, or a
      // resumed batch would find its sources gone.
      collected = std::move(failure.partial);
      partial_failure = std::current_exception();
    }
    if (collected.folder && run.resume_data) {
      if (!collected.moved.empty() || !partial_failure) record_collection(run, collected);
    }
    if (partial_failure) std::rethrow_exception(partial_failure);
    if (!collected.folder) return std::nullopt;
    const std::size_t unfinished =
        static_cast<std::size_t>(std::count_if(run.all_tasks.begin(), run.all_tasks.end(), [&](const auto& task) {
          return !completed.count(member_text(task, "resume_key"));
        }));
    const std::string folder = collected.folder->string();
    run.run_log(own_line(fmt::format("本批未完成 {} 项，原图已归集 {} 张：{}；详见未完成清单.csv。", unfinished,
                                     collected.moved.size(), folder)));
    run.log(own_line(fmt::format("未完成原图归集：{}（{} 张）", folder, collected.moved.size())));
    if (unconfirmed.marked > 0) {
      const std::string line = own_line(fmt::format("其中 {} 项{}。{}", unconfirmed.marked, UNCONFIRMED_SUBMISSION_TEXT,
                                                    run_notices::fetchable_advice(unconfirmed.fetchable) +
                                                        run_notices::unfetchable_words(unconfirmed.marked,
                                                                                       unconfirmed.fetchable)));
      run.run_log(line);
      run.log(line);
    }
    return collected.folder;
  } catch (const std::exception&) {
    // The program's own sentence: the folder it could not make, and why.
    run.run_log_own("未完成的原图未能归集，仍在原位置：" + failure_text(std::current_exception()) + "（错误代码：" +
                    error_code(std::current_exception()) + "）");
  }
  return std::nullopt;
}

// The counts of the whole batch after the collection, and the code most of
// its unfinished tasks share.
RunOutcome run_outcome(BatchRun& run, std::optional<fs::path> folder) {
  RunOutcome outcome;
  std::vector<std::string> codes;
  {
    BatchRun::ResumeHeld held = run.hold_resume_lock();
    for (const auto& task : run.all_tasks) {
      if (run.valid_completed_keys.count(member_text(task, "resume_key"))) {
        ++outcome.done;
        continue;
      }
      ++outcome.unfinished;
      codes.push_back(member_text(task, "_failure_code"));
      if (codes.back() == "E-SAVE") ++outcome.kept_results;
    }
  }
  std::tie(outcome.main_code, outcome.main_code_count) = most_common_code(codes);
  outcome.unfinished_folder = std::move(folder);
  outcome.stopped = run.should_stop();
  return outcome;
}

// The end of a run that sent tasks: the window's status says what happened.
void report_outcome(BatchRun& run, std::optional<fs::path> folder) {
  if (!run.result_queue) return;
  try {
    const RunOutcome outcome = run_outcome(run, std::move(folder));
    if (outcome.unfinished > 0 || outcome.stopped) {
      const std::string status = run_end_status(outcome);
      run.host->log_status(status);
      run.run_log_own(status);
    }
    run.host->run_ended(run.run_id, outcome);
  } catch (const std::exception&) {
    run.run_log("任务结果汇总异常：" + error_summary(std::current_exception()));
  }
}

}  // namespace

void handle_run_failure(BatchRun& run, const std::exception_ptr& failure) {
  const std::string text = failure_text(failure);
  try {
    if (run.resume_data) {
      BatchRun::ResumeHeld held = run.hold_resume_lock();
      run.write_resume_status(held, STATUS_FAILED);
    }
    run.run_log("批量任务异常：" + text);
    run.host->message_box(MessageKind::error, "生成任务异常", text);
  } catch (const std::exception&) {
    run.log("生成任务异常：" + text);
  }
}

void close_run(BatchRun& run) {
  if (run.source_claim) {
    std::vector<InFlightTask> pending = run.active_tasks;
    pending.insert(pending.end(), run.background_tasks.begin(), run.background_tasks.end());
    wait_for_task_threads(run);
    settle_leftover_results(run, pending);
    run.active_tasks.clear();
    run.background_tasks.clear();
    release_sources(*run.source_claim);
    report_outcome(run, collect_unfinished_sources(run));
  } else {
    wait_for_task_threads(run);
  }
  // Every task thread has saved what it will save: its names are free again.
  run.output_names.release();
  hand_back_run_controls(run);
}

RunPhases batch_run_phases(RunEngine engine) {
  RunPhases phases;
  phases.run_tasks = [engine = std::move(engine)](BatchRun& run) {
    set_up_run(run, engine);
    run_round(run);
    write_end_status(run);
  };
  phases.on_failure = handle_run_failure;
  phases.closing = close_run;
  return phases;
}

RunPhases default_run_phases() { return batch_run_phases(); }

BatchRunHandle start_batch_run(std::shared_ptr<RunHost> host, RunRequest request, WorkflowSeams seams) {
  seams = required(std::move(seams));
  BatchRunHandle handle;
  handle.alive_ = std::make_shared<std::atomic<bool>>(true);
  platform::spawn_daemon("批量生成", [alive = handle.alive_, host = std::move(host), request = std::move(request),
                                     seams = std::move(seams)]() mutable {
    struct Ended {
      std::shared_ptr<std::atomic<bool>> alive;
      ~Ended() { alive->store(false); }
    } ended{alive};
    run_generation(std::move(host), std::move(request), std::move(seams));
  });
  return handle;
}

}  // namespace kestrune::batch
