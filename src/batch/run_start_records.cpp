// The start of a batch's records on every run: a new batch gets its resume
// keys, batch folder, batch file and index; every run then counts the valid
// completions, chooses the tasks to submit, writes the progress text and ends
// early when nothing is left to submit.
#include <fmt/format.h>

#include <algorithm>

#include "batch/resume_records.h"
#include "batch/retrieved_results.h"
#include "batch/run_phases.h"
#include "core/atomic_json.h"
#include "core/local_time.h"
#include "core/path_resolve.h"
#include "core/settings_values.h"
#include "core/task_snapshot.h"
#include "records/result_recovery.h"
#include "records/run_notices.h"
#include "records/client_messages.h"

namespace kestrune::batch {

namespace {

std::string task_text(const GenerationTask& task, std::string_view key) {
  const ojson* v = settings_value(task, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool submission_may_have_reached_provider(const GenerationTask& task) {
  const std::string state = task_text(task, "_submission_state");
  return state == "accepted" || state == "unknown";
}

bool carries_retrieval(const GenerationTask& task) {
  const ojson* retrieval = settings_value(task, "_retrieval");
  return retrieval && retrieval->is_object();
}

bool attempted_once(const GenerationTask& task) { return settings_flag(task, "_attempted_once"); }

// "<base_name> 第 <i>/<n> 张", as the run's task lines name a task.
std::string numbered_task_label(const GenerationTask& task) {
  auto part = [&](std::string_view key) {
    const ojson* v = settings_value(task, key);
    return v ? json_text_form(*v) : std::string("None");
  };
  return fmt::format("{} 第 {}/{} 张", part("base_name"), part("prompt_index"), part("prompt_total"));
}

}  // namespace

void create_batch_records(BatchRun& run) {
  ojson task_keys = ojson::array();
  size_t held = 0;
  for (auto& task : run.all_tasks) {
    task["resume_key"] = generation_resume_key(task, run.input_dir, run.settings);
    task_keys.push_back(task["resume_key"]);
    // A task the last batch sent without a confirmed result keeps that state
    // here, so neither this run nor a resume of it sends it again.
    for (const UnconfirmedTask& h : run.held_tasks) {
      if (h.resume_key != task["resume_key"].get_ref<const std::string&>()) continue;
      for (auto it = h.submission.begin(); it != h.submission.end(); ++it) task[it.key()] = it.value();
      ++held;
      break;
    }
  }
  const TimePoint now = run.clock();
  run.batch_id = batch_id_at(now);
  if (settings_flag(run.settings, "custom_name_batch")) {
    run.batch_output_dir = run.output_dir;
  } else if (run.storage_mode == "总文件夹") {
    run.batch_output_dir = run.output_dir / ("生成图片_" + format_local_time(now, "%Y%m%d_%H%M%S"));
    create_folder(*run.batch_output_dir);
  }

  // Results the last batch saved for these tasks are this batch's too, as
  // the user chose at the start: they are not made again.
  ojson completed = ojson::object();
  for (const ojson& key : task_keys)
    for (const SavedResult& saved : run.carried_results)
      if (saved.resume_key == key.get_ref<const std::string&>()) completed[saved.resume_key] = saved.completion;
  const size_t carried = completed.size();

  ojson data = ojson::object();
  data["version"] = 3;
  data["batch_id"] = run.batch_id;
  data["created_at"] = record_time(now);
  data["task_keys"] = std::move(task_keys);
  data["task_snapshot"] = serialize_generation_tasks(run.all_tasks);
  data["storage_mode"] = run.storage_mode;
  data["batch_output_dir"] = run.batch_output_dir ? resolved_path(*run.batch_output_dir).string() : std::string();
  data["completed"] = std::move(completed);
  const std::string file_name = batch_file_name(run.batch_id);
  run.resume_data.emplace(run.resume_dir / fs::u8path(file_name), std::move(data));
  // No worker exists yet, so neither write needs the lock.
  run.resume_data->write();
  atomic_write_json(run.resume_index_file, new_resume_index(file_name, run.batch_id));
  run.host->set_active_resume_batch_id(run.batch_id);
  run.run_log("已建立新任务：" + run.batch_id + "。输出目录内的旧图片和旧文件夹不作为排除依据。");
  if (held > 0)
    run.run_log(fmt::format("上次已发出、结果未确认的 {} 项按选择不再发送。", held));
  if (carried > 0)
    run.run_log(fmt::format("上次已保存的 {} 张按选择不再制作。", carried));
  run.log("已建立全新批次，不跳过旧图片");
}

namespace {

// A task sent without a reply on its record whose journal holds a result:
// the run that sent it ended between the journal's write and the record's.
// The task takes the journal as its reference, so that its result is
// fetched, never asked for again nor counted unfinished.
void adopt_answered_journals(BatchRun& run) {
  bool adopted = false;
  for (size_t i = 0; i < run.all_tasks.size(); ++i) {
    GenerationTask& task = run.all_tasks[i];
    if (carries_retrieval(task) || !submission_may_have_reached_provider(task)) continue;
    if (run.resume_data->completed().contains(task_text(task, "resume_key"))) continue;
    std::optional<fs::path> journal;
    for (std::string_view key : {"png_out_path", "out_path"})
      if (!journal && !task_text(task, key).empty()) journal = answered_journal_for(fs::path(task_text(task, key)));
    if (!journal) continue;
    task["_submission_state"] = "accepted";
    task["_retrieval"] = ojson{{"recovery_file", journal->string()}, {"retrievable", true}};
    run.resume_data->set_task(i, serialize_generation_tasks({task}).at(0));
    run.run_log(fmt::format("{}：结果已有恢复记录，取回原结果，不重新提交。", numbered_task_label(task)));
    adopted = true;
  }
  if (adopted) run.resume_data->write();
}

}  // namespace

bool start_records(BatchRun& run) {
  adopt_answered_journals(run);
  const ojson& completed = run.resume_data->completed();
  const std::vector<fs::path> output_roots = run.output_roots();
  // A result that "继续取回旧结果" saved without a completion (a kill in
  // between, an older build) is done as well, and recorded now.
  std::vector<std::pair<size_t, fs::path>> retrieved;
  for (size_t i = 0; i < run.all_tasks.size(); ++i) {
    const GenerationTask& task = run.all_tasks[i];
    const std::string key = task_text(task, "resume_key");
    auto it = completed.find(key);
    if (it != completed.end() && valid_completion(*it, output_roots)) {
      run.valid_completed_keys.insert(key);
    } else if (std::optional<fs::path> saved = result_saved_by_retrieval(task, output_roots)) {
      retrieved.emplace_back(i, std::move(*saved));
    }
  }
  if (!retrieved.empty()) {
    for (const auto& [position, saved] : retrieved) {
      const GenerationTask& task = run.all_tasks[position];
      const std::string key = task_text(task, "resume_key");
      run.resume_data->set_completion(key, completion_record(task, saved, run.clock()));
      run.valid_completed_keys.insert(key);
      run.run_log(own_line(fmt::format("{}：结果已由‘继续取回旧结果’保存，记为已完成：{}", numbered_task_label(task),
                                       saved.string())));
    }
    run.resume_data->write();
  }
  auto complete = [&](const GenerationTask& task) { return run.valid_completed_keys.count(task_text(task, "resume_key")) > 0; };

  // Tasks whose request may have reached the provider (resumed ones, and in
  // a new batch those held back from the last one) are never sent again; a
  // stored recovery record only lets their result be fetched.
  std::vector<RefusedTask> refused;
  for (size_t i = 0; i < run.all_tasks.size(); ++i) {
    const GenerationTask& task = run.all_tasks[i];
    if (complete(task) ||
        !(carries_retrieval(task) || (!attempted_once(task) && !submission_may_have_reached_provider(task))))
      continue;
    auto stray = std::find_if(run.refused_tasks.begin(), run.refused_tasks.end(),
                              [&](const RefusedTask& r) { return r.position == i; });
    if (stray != run.refused_tasks.end())
      refused.push_back(*stray);
    else
      run.tasks.push_back(i);
  }
  run.refused_tasks = std::move(refused);

  run.resumed_count = run.valid_completed_keys.size();
  run.unresolved_submissions = 0;
  std::size_t fetchable = 0;
  for (const auto& task : run.all_tasks)
    if (!complete(task) && submission_may_have_reached_provider(task)) {
      ++run.unresolved_submissions;
      if (carries_retrieval(task)) ++fetchable;
    }
  // A batch a kill ended wrote no list of its unfinished photos: only the
  // end of a run does, and records where it moved them.
  const bool listed = settings_value(run.resume_data->data(), "source_moves") != nullptr;
  const std::string unresolved_words = run_notices::resumed_unresolved_words(run.unresolved_submissions, fetchable, listed);
  if (run.unresolved_submissions > 0)
    run.run_log(fmt::format("有 {} 项已提交或提交结果待确认，保留原任务，不自动重复生成。{}", run.unresolved_submissions,
                            unresolved_words));
  {
    auto held = run.hold_resume_lock();
    run.write_resume_status(held, STATUS_RUNNING);
  }
  if (run.resumed_count > 0) {
    run.run_log(fmt::format("断点续跑：识别到已成功保存 {} 张，本次跳过；剩余 {} 张继续。", run.resumed_count,
                            run.tasks.size()));
    run.log(fmt::format("断点续跑：已完成 {} 张，待处理 {} 张", run.resumed_count, run.tasks.size()));
  }
  for (const auto& r : run.refused_tasks) {
    // The reason was read back from the resume record: worded as any text
    // from outside, beside the task's own label.
    const std::string line =
        SellerLine(fmt::format("未提交：{}；", numbered_task_label(run.all_tasks[r.position]))).outside(r.message).str();
    run.run_log(line);
    run.log(line);
  }

  if (!run.tasks.empty() || !run.refused_tasks.empty()) return true;
  if (run.unresolved_submissions > 0) {
    {
      auto held = run.hold_resume_lock();
      run.write_resume_status(held, STATUS_AWAITING_CONFIRMATION);
    }
    run.host->message_box(MessageKind::info, "继续未完成",
                          "剩余任务已提交或提交结果待确认，未重复生成。" + unresolved_words);
    return false;
  }
  {
    auto held = run.hold_resume_lock();
    run.write_resume_status(held, STATUS_ALL_DONE);
  }
  run.run_log("断点续跑检查完成：所有任务均已成功保存，无需重复生成。");
  run.host->message_box(MessageKind::info, "任务已结束", "上次任务已经全部完成，没有未完成项。");
  const auto total = static_cast<long long>(run.all_tasks.size());
  run.host->progress(total, total);
  return false;
}

}  // namespace kestrune::batch
