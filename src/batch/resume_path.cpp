// The resume path: reloads the batch of the output folder from its records,
// upgrading an old record that has no fixed task list, checks that its source
// photos are still in place and takes the batch's identity.
#include <fmt/format.h>

#include <map>

#include "batch/resume_records.h"
#include "batch/run_phases.h"
#include "core/name_grouping.h"
#include "core/output_registry.h"
#include "core/path_resolve.h"
#include "core/product_discovery.h"
#include "core/settings_values.h"
#include "core/task_snapshot.h"
#include "core/text.h"
#include "records/client_messages.h"

namespace kestrune::batch {

namespace {

// A missing or non-array list gives no keys, which the upgrade treats as not resumable.
std::vector<std::string> stored_task_keys(const ojson& record) {
  std::vector<std::string> keys;
  const ojson* list = settings_value(record, "task_keys");
  if (!list || !list->is_array()) return keys;
  for (const auto& k : *list) keys.push_back(json_text_form(k));
  return keys;
}

// The plan rebuilt from the current input folder and settings, each task with
// its resume key.
std::vector<GenerationTask> rebuild_plan(const BatchRun& run) {
  const PathKeySet excluded = load_generated_output_registry(run.input_dir);
  const std::vector<ProductGroup> groups =
      settings_flag(run.settings, "root_images_only")
          ? build_groups_from_images(list_images(run.input_dir, excluded), run.max_refs)
          : discover_product_groups(run.input_dir, json_text_form(required_setting(run.settings, "group_mode")),
                                    run.max_refs, excluded);
  std::vector<GenerationTask> rebuilt = build_task_plan(groups, run.prompts, run.max_refs, run.prompt_mode);
  // The key is computed from the task, the input folder and the settings, so a change in these can
  // leave a stored key without a match.
  for (auto& task : rebuilt) task["resume_key"] = generation_resume_key(task, run.input_dir, run.settings);
  return rebuilt;
}

// An old record without a fixed task list: its stored keys must all be found
// again among the rebuilt tasks; then the record is upgraded in place.
bool upgrade_legacy_record(BatchRun& run, BatchFile& file, const std::vector<std::string>& stored_keys) {
  const std::vector<GenerationTask> rebuilt = rebuild_plan(run);
  // The pointers lead into `rebuilt`, which must stay alive and unchanged until the tasks are
  // copied. Of two tasks with the same key, the later one wins.
  std::map<std::string, const GenerationTask*> by_key;
  for (const auto& task : rebuilt) by_key[task["resume_key"].get<std::string>()] = &task;
  // An empty key list must fail here, since the loop below would otherwise pass without checking
  // anything.
  bool all_found = !stored_keys.empty();
  for (const auto& key : stored_keys) all_found = all_found && by_key.count(key);
  if (!all_found) {
    run.end_early("旧任务记录缺少固定任务清单，且原始图片已移动、删除或参数确有变化。");
    run.host->message_box(MessageKind::warning, "无法继续",
                          "这是旧版任务记录，部分原始图片已找不到，无法安全恢复。\n\n"
                          "请确认原始图片仍在原位置；若无需续跑，请在确认框点‘否’关闭旧任务。");
    return false;
  }
  // Follows the stored order and leaves out tasks the record never named: stored keys B, A against
  // rebuilt A, B, C give B, A.
  for (const auto& key : stored_keys) run.all_tasks.push_back(*by_key.at(key));
  file.set_snapshot(serialize_generation_tasks(run.all_tasks));
  file.set("version", 3);
  file.write();
  run.run_log("旧版断点记录已自动升级为固定任务清单。");
  return true;
}

// Counts references, not distinct files: one missing photo used by two tasks counts as 2. A path
// that cannot be checked counts as missing too, because the error code overload reports false
// instead of throwing.
size_t missing_source_count(const std::vector<GenerationTask>& tasks) {
  size_t missing = 0;
  for (const auto& task : tasks) {
    const ojson* refs = settings_value(task, "refs");
    if (!refs || !refs->is_array()) continue;
    for (const auto& ref : *refs) {
      std::error_code ec;
      if (!fs::is_regular_file(fs::path(json_text_form(ref)), ec)) ++missing;
    }
  }
  return missing;
}

// The batch folder from the record, when it lies in the output folder.
std::optional<fs::path> stored_batch_output_dir(BatchRun& run, const ojson& record) {
  const std::string text = text::strip(setting_text_or_empty(record, "batch_output_dir"));
  if (text.empty()) return std::nullopt;
  const fs::path folder(text);
  // The recorded folder is accepted only inside one of the run's output roots, so an edited or
  // moved record cannot direct results elsewhere.
  for (const auto& root : run.output_roots())
    if (path_within(folder, root)) return folder;
  run.run_log(own_line(fmt::format("续跑记录中的批次文件夹不在输出文件夹内，已改用输出文件夹：{}", text)));
  return std::nullopt;
}

}  // namespace

// Fills `run` step by step and returns false only after the user has been told why. A false return
// can leave tasks already added to `run`, so the caller must not go on with it.
bool resume_batch(BatchRun& run) {
  const std::optional<fs::path> record = active_resume_record(run.output_dir, /*skip_closed_legacy=*/true);
  std::error_code ec;
  if (!record || !fs::is_regular_file(*record, ec)) {
    run.end_early("没有找到可继续的未完成任务。");
    run.host->message_box(MessageKind::info, "继续未完成", "当前输出文件夹没有可继续的任务。");
    return false;
  }

  BatchFile file(*record, load_generation_resume_file(*record));
  const ojson* snapshot = settings_value(file.data(), "task_snapshot");
  // A record without a snapshot is passed on as JSON null. Whenever no task comes back, the record
  // takes the legacy route through its stored keys.
  const std::vector<SnapshotTask> loaded = deserialize_generation_tasks_per_task(
      snapshot ? *snapshot : ojson(), SnapshotPathRoots{run.reference_roots(), run.output_roots()});
  if (loaded.empty()) {
    if (!upgrade_legacy_record(run, file, stored_task_keys(file.data()))) return false;
  } else {
    size_t dropped = 0;
    for (const auto& task : loaded) {
      // The index is read before the task is appended, so it is the position this task is about to
      // take: with two tasks already in the list, a refused third is noted as 2. The refused task
      // is still appended, which keeps later positions in step with the record.
      if (!task.refused.empty()) run.refused_tasks.push_back({run.all_tasks.size(), task.refused});
      if (task.outputs_dropped) ++dropped;
      run.all_tasks.push_back(task.task);
    }
    if (dropped)
      run.run_log(fmt::format("续跑记录中有 {} 项任务的保存位置不在输出文件夹内，已按输出文件夹重新命名。", dropped));
  }

  // Runs for both routes. After a legacy upgrade the record has already been written, so a stop
  // here leaves it in its new form for the next try.
  if (const size_t missing = missing_source_count(run.all_tasks)) {
    run.end_early(fmt::format("无法继续：有 {} 张原始图片已移动或删除。", missing));
    run.host->message_box(MessageKind::warning, "无法继续",
                          fmt::format("有 {} 张原始图片已移动或删除，请恢复到原位置后重试。", missing));
    return false;
  }

  const std::string batch_id = setting_text_or_empty(file.data(), "batch_id");
  // A record without an id gets the shared legacy id, so the host below is given a non-empty
  // recorded id or that constant.
  run.batch_id = batch_id.empty() ? std::string(LEGACY_BATCH_ID) : batch_id;
  // Without a recorded mode, the one already in `run` stays.
  if (const std::string mode = setting_text_or_empty(file.data(), "storage_mode"); !mode.empty())
    run.storage_mode = mode;
  run.batch_output_dir = stored_batch_output_dir(run, file.data());
  run.host->set_active_resume_batch_id(run.batch_id);
  // Moved last, because the steps above still read `file`; from here `run` owns the record.
  run.resume_data.emplace(std::move(file));
  return true;
}

}  // namespace kestrune::batch
