// The task list of a batch that is not resumed: product groups crossed with
// the prompts, the workspace's prompt jobs, the fixed reference image or the
// reference-batch expansion, and the two-stage transfer expansion.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "batch/run_phases.h"
#include "core/json_truth.h"
#include "core/name_grouping.h"
#include "core/output_registry.h"
#include "core/product_discovery.h"
#include "core/settings_values.h"

namespace kestrune::batch {

namespace {

// An empty path is turned down before the disk is asked, and a failed look-up lands in `ec`, so
// the answer is false instead of an exception.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Builds a new list and swaps it in, so the reference leads and the task's own entries keep their
// order: r before [a, b] gives [r, a, b]. A `refs` that is absent or no array becomes just [r].
void put_in_front(GenerationTask& task, const fs::path& reference) {
  ojson refs = ojson::array({reference.string()});
  if (const ojson* own = settings_value(task, "refs"); own && own->is_array())
    for (const auto& r : *own) refs.push_back(r);
  task["refs"] = std::move(refs);
}

// Steps 1 and 2: products and tasks; false when there is nothing to do.
bool plan_products(BatchRun& run) {
  const PathKeySet excluded = load_generated_output_registry(run.input_dir);
  std::vector<ProductGroup> groups;
  if (settings_flag(run.settings, "root_images_only")) {
    groups = build_groups_from_images(list_images(run.input_dir, excluded), run.max_refs);
  } else {
    // With reference mode on and `max_refs` at exactly 1, each image is its own group and
    // `group_mode` is not read at all; with `max_refs` at 3 the setting decides.
    const std::string mode = run.reference_mode && run.max_refs == 1
                                 ? std::string(GROUP_MODE_PER_IMAGE)
                                 : json_text_form(required_setting(run.settings, "group_mode"));
    groups = discover_product_groups(run.input_dir, mode, run.max_refs, excluded);
  }
  // Each false return here comes after `end_early` has been given its message, so the caller only
  // has to stop.
  if (groups.empty()) {
    run.end_early("没有发现可处理的产品图片。");
    return false;
  }
  run.all_tasks = build_task_plan(groups, run.prompts, run.max_refs, run.prompt_mode);
  if (run.all_tasks.empty()) {
    run.end_early("没有可执行的生成任务。");
    return false;
  }
  return true;
}

// Step 3: one prompt job per selected style of the entrance, dealt by prompt
// index; returns the number of jobs.
size_t apply_prompt_jobs(BatchRun& run) {
  const ojson* jobs_value = settings_value(run.settings, "tertiary_prompt_jobs");
  const ojson jobs = jobs_value && jobs_value->is_array() ? *jobs_value : ojson::array();
  // Returning 0 leaves the tasks untouched and tells apply_fixed_reference that no prompt job has
  // claimed the reference.
  if (jobs.empty()) return 0;
  const ojson empty_job = ojson::object();
  const bool multi_style = settings_flag(run.settings, "multi_style_selection");
  for (auto& task : run.all_tasks) {
    const ojson* index_value = settings_value(task, "prompt_index");
    // `prompt_index` counts from 1 and a missing one counts as 1: 3 reads jobs[2], while 0 or less
    // is raised to jobs[0].
    const long long index = std::max(0LL, (index_value ? json_whole_number(*index_value, "prompt_index") : 1) - 1);
    // A task beyond the last job, or whose job is no object, gets the empty job, so the fields
    // below are still written, as empty text and false. With 2 jobs, `prompt_index` 3 gives index
    // 2, which is past the end.
    const ojson& job = static_cast<size_t>(index) < jobs.size() && jobs[index].is_object() ? jobs[index] : empty_job;
    const fs::path style_reference(setting_text_or_empty(job, "style_reference"));
    const bool reference_exists = is_file(style_reference);
    task["style_name"] = setting_text_or_empty(job, "style_name");
    const ojson* runner = settings_value(job, "runner_design");
    task["runner_design"] = runner && json_truthy(*runner);
    task["runner_text_prompt"] = setting_text_or_empty(job, "runner_text_prompt");
    task["style_reference"] = reference_exists ? style_reference.string() : std::string();
    task["multi_style_selection"] = multi_style;
    // In optional reference mode the style image is only recorded in `style_reference`, not put
    // into `refs`.
    if (reference_exists && !run.optional_reference_mode) put_in_front(task, style_reference);
  }
  run.run_log(fmt::format("入口任务已建立：加载 {} 条独立提示词及流程配置。", jobs.size()));
  return jobs.size();
}

// Step 4: the fixed reference; false when the reference folder has no image.
bool apply_fixed_reference(BatchRun& run, size_t job_count) {
  // Prompt jobs normally bring their own references, so with jobs present the fixed one is used
  // only in optional mode. Otherwise the run goes on with `fixed_reference` untouched.
  if (!(run.reference_mode && (run.optional_reference_mode || job_count == 0))) {
    run.run_log("纯净直连模式：不加载固定参考图、入口缩略图或任何隐藏垫图。");
    return true;
  }
  const std::string reference_dir = setting_text_or_empty(run.settings, "reference_dir");
  std::optional<std::vector<fs::path>> listed;
  // Lists the folder on first use and at most once. An explicitly chosen file without
  // `reference_batch` never gets here, so an empty folder does not stop that run.
  auto images = [&]() -> const std::vector<fs::path>& {
    if (!listed) listed = reference_dir.empty() ? std::vector<fs::path>{} : list_images(reference_dir);
    return *listed;
  };
  const fs::path chosen(setting_text_or_empty(run.settings, "tertiary_style_reference"));
  if (run.explicit_reference_mode && is_file(chosen)) {
    run.fixed_reference = chosen;
  } else if (images().empty()) {
    run.end_early("参考图文件夹内没有可用图片。");
    run.host->message_box(MessageKind::warning, "缺少参考图", "参考图文件夹内没有可用图片。");
    return false;
  } else {
    // `front()` is valid because the branch above has already handled an empty list.
    run.fixed_reference = settings_flag(run.settings, "print_transfer") ? run.seams.base_photo(reference_dir) : images().front();
  }
  if (settings_flag(run.settings, "reference_batch")) {
    run.all_tasks = run.seams.expand_reference_tasks(run.all_tasks, images());
    run.run_log(fmt::format("参考图组合已建立：共 {} 项任务，每项使用1张底图和1张生产图。", run.all_tasks.size()));
  } else {
    // Runs after the prompt jobs, so the fixed image ends up ahead of all the task already had:
    // [p1, p2] becomes [fixed, p1, p2].
    for (auto& task : run.all_tasks) put_in_front(task, *run.fixed_reference);
    run.run_log(fmt::format("参考图功能已启用：固定使用 {}，与目标文件夹内每张原图逐一组合。",
                            run.fixed_reference->filename().string()));
  }
  return true;
}

}  // namespace

// The order matters: products make the tasks, the prompt jobs are dealt to them, and the job count
// then decides on the fixed reference. Custom tasks skip all three steps and are taken as given.
bool plan_new_batch(BatchRun& run) {
  if (run.custom_tasks) {
    run.all_tasks = *run.custom_tasks;
  } else {
    if (!plan_products(run)) return false;
    const size_t job_count = apply_prompt_jobs(run);
    if (!apply_fixed_reference(run, job_count)) return false;
  }
  // Comes last and for custom tasks too, so the expansion sees tasks whose references are already
  // in place.
  if (settings_flag(run.settings, "transfer_pipeline"))
    run.all_tasks = run.seams.expand_tasks(run.all_tasks, setting_text_or_empty(run.settings, "reference_dir"));
  return true;
}

}  // namespace kestrune::batch
