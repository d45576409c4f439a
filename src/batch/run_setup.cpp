// The set-up of a run before its first task: the opening lines, the progress
// bar, the run's one image client, the output format, the ratio resolver, the
// pipeline stages, the output names, the snapshot write and the source claim.
// No request is sent and no task thread exists yet, so nothing here takes the
// resume lock.
#include <fmt/format.h>

#include <set>

#include "batch/engine_support.h"
#include "batch/run_engine.h"
#include "batch/run_phases.h"
#include "batch/task_run.h"
#include "core/app_values.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/file_names.h"
#include "core/path_resolve.h"
#include "core/settings_values.h"
#include "core/task_snapshot.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/sizes/image_client_sizes.h"
#include "imaging/image_bytes_format.h"
#include "imaging/upload_copy.h"
#include "records/source_leases.h"

namespace kestrune::batch {

namespace {

std::string required_text(const ojson& settings, std::string_view key) {
  return json_text_or_empty(required_setting(settings, key));
}

// A count that is absent or null stays unset in the client's settings; a present value goes
// through json_whole_number under its key.
std::optional<long long> optional_count(const ojson& settings, std::string_view key) {
  const ojson* v = settings_value(settings, key);
  if (!v || v->is_null()) return std::nullopt;
  return json_whole_number(*v, key);
}

// A real number as float() reads a setting; 0 when absent.
double setting_seconds(const ojson& settings, std::string_view key) {
  // Only an absent setting counts as 0. A present value that is not a number, a boolean or text
  // that parses, null included, falls through to the error at the end. No range is checked here:
  // run_round skips the wait for a delay of 0 or less and caps a long one at 86400 seconds.
  const ojson* v = settings_value(settings, key);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string())
    if (const std::optional<double> parsed = text::parse_float(v->get_ref<const std::string&>())) return *parsed;
  throw Error(fmt::format("运行设置“{}”不是有效的秒数，请检查后重试。", key));
}

void write_opening_lines(BatchRun& run) {
  const ojson& s = run.settings;
  run.run_log("输出语言：" + settings_stored_text(s, "output_language", "English") + "（严格单语言）。");
  if (settings_stored_text(s, "image_ratio", "") == AUTO_PRODUCT_RATIO)
    run.run_log("目标图片尺寸：按每张产品图自动识别比例，每项任务的尺寸随后逐项记录。");
  else
    run.run_log("目标图片尺寸：" + settings_stored_text(s, "size", "1024x1024") + "。");
  run.run_log("每项任务只提交一次；仅获取原任务结果，不重复生成。");
  const ojson* source = settings_value(s, "prompt_source_mode");
  if (source && source->is_string() &&
      (source->get_ref<const std::string&>() == "一键出图" || source->get_ref<const std::string&>() == "内置一键出图"))
    run.run_log(fmt::format("一键出图：{} / {} / {}，自动使用 {} 条提示词。",
                            settings_stored_text(s, "builtin_generation_mode"), settings_stored_text(s, "builtin_style"),
                            settings_stored_text(s, "builtin_prompt_kind"), run.prompts.size()));
}

// Counts the product groups as distinct group_index values. Tasks without an index share group 0,
// so the indexes 1, 1, 2 and one missing make 3 groups.
void write_start_lines(BatchRun& run) {
  std::set<long long> groups;
  for (const auto& task : run.all_tasks) {
    const ojson* index = settings_value(task, "group_index");
    groups.insert(index ? json_whole_number(*index, "group_index") : 0);
  }
  // Dereferenced without a check, so set_up_run has to fill total_tasks before it calls this.
  const size_t total = *run.total_tasks;
  if (run.prompt_mode == PROMPT_MODE_SEQUENTIAL)
    run.run_log(fmt::format("开始批量生成：{} 组产品，按顺序分配 {} 条提示词，共 {} 张。", groups.size(),
                            run.prompts.size(), total));
  else
    run.run_log(fmt::format("开始批量生成：{} 组产品，共 {} 张。", groups.size(), total));
  run.run_log(fmt::format("当前并发任务数：{}。", run.concurrency));
  if (run.concurrency > 1) run.run_log(fmt::format("已开启并发：会同时提交最多 {} 个生成请求。", run.concurrency));
}

// Builds the client from the run's settings. A missing required setting throws before any output
// name is reserved or any source claimed.
std::shared_ptr<MultiProviderImageClient> make_run_client(BatchRun& run) {
  const ojson& s = run.settings;
  ImageClientSettings c;
  c.provider = required_text(s, "provider");
  c.api_key = required_text(s, "api_key");
  c.base_url = required_text(s, "base_url");
  c.model = required_text(s, "model");
  c.size = required_text(s, "size");
  c.quality = required_text(s, "quality");
  c.background = settings_text(s, "background", "正常");
  // The background setting takes part in choosing the format. set_up_run passes the same pair of
  // settings to the same function for out_ext, which keeps the file extension in step with the
  // format requested.
  c.output_format = image_request_output_format(required_text(s, "format"), c.background);
  c.timeout = required_setting(s, "timeout");
  // Keeps the promise of the opening lines that each task is submitted only once.
  c.retries = 0;
  // This callback and the stop check below hold the run by reference, so the client must not be
  // used after the run is gone. Task threads meet this by holding the run through a shared_ptr
  // until they end.
  c.log_callback = [&run](const std::string& line) { run.run_log(line); };
  // Result downloads end on the run's stop and leave a pending result.
  c.stop_event = [&run] { return run.should_stop(); };
  c.gif_frame_count = optional_count(s, "gif_frame_count");
  c.gif_frame_duration_ms = optional_count(s, "gif_frame_duration_ms");
  return std::make_shared<MultiProviderImageClient>(std::move(c));
}

// The folder of the last reference of a task that lies in the input folder
// (the "无文件夹" mode saves beside the source photo).
fs::path source_folder(const BatchRun& run, const GenerationTask& task) {
  // Searched from the back: with the input folder "in" and the references in/a/1.jpg, in/b/2.jpg
  // and styles/s.png, the result is in/b. When no reference lies in the input folder, the last one
  // decides wherever it is.
  std::vector<fs::path> refs = task_paths(task, "refs");
  for (auto it = refs.rbegin(); it != refs.rend(); ++it)
    if (path_within(*it, run.input_dir)) return it->parent_path();
  if (!refs.empty()) return refs.back().parent_path();
  // A pipeline stage without references of its own saves beside the last reference of its parent
  // task. Only one level is followed; a parent that has none either leads to the error below.
  const auto parent = run.pipeline_parents.find(member_text(task, "pipeline_parent"));
  if (parent != run.pipeline_parents.end()) {
    const std::vector<fs::path> parent_refs = task_paths(run.all_tasks[parent->second], "refs");
    if (!parent_refs.empty()) return parent_refs.back().parent_path();
  }
  throw Error(fmt::format("任务“{}”没有参考图片，无法确定保存位置。", member_form(task, "base_name")));
}

// A custom folder on a custom-named task wins over the storage mode. Any mode other than the two
// named here gives each source name its own folder under the output folder, with base_name
// standing in when source_base_name is empty.
fs::path task_folder(const BatchRun& run, const GenerationTask& task, const std::string& base_name) {
  const std::string custom_dir = member_text(task, "custom_output_dir");
  if (member_set(task, "custom_name") && !custom_dir.empty()) return fs::path(custom_dir);
  if (run.storage_mode == "总文件夹") return run.batch_output_dir ? *run.batch_output_dir : run.output_dir;
  if (run.storage_mode == "无文件夹") return source_folder(run, task);
  const std::string source_base = member_text(task, "source_base_name");
  return run.output_dir / fs::path(safe_name(source_base.empty() ? base_name : source_base));
}

// Needs out_ext and the storage settings in place. The folder is created before the names are
// reserved in it.
void name_task(BatchRun& run, GenerationTask& task) {
  const ojson* base_value = settings_value(task, "base_name");
  if (!base_value) throw Error("任务缺少原图名称，无法确定保存位置。");
  const std::string base_name = json_text_form(*base_value);
  const fs::path folder = task_folder(run, task, base_name);
  create_folder(folder);

  const bool sequential = run.prompt_mode == PROMPT_MODE_SEQUENTIAL;
  // Outside sequential mode a task "shoe" with prompt_index 3 gets the stem shoe_3, or shoe_03
  // when it belongs to a multi-style selection. Sequential mode ends every stem in _1, and a
  // custom name takes no suffix at all.
  std::string suffix = sequential ? std::string("1") : member_form(task, "prompt_index");
  if (member_set(task, "multi_style_selection")) {
    const ojson* index = settings_value(task, "prompt_index");
    const long long number = sequential ? 1 : json_whole_number(index ? *index : ojson(), "prompt_index");
    suffix = fmt::format("{:02d}", number);
  }
  std::string stem;
  if (member_set(task, "custom_name"))
    stem = base_name;
  else
    stem = base_name + (sequential ? std::string("_1") : "_" + suffix);

  // The path stored is the one reserve returns, which may differ from the name asked for. When it
  // already ends in .png both members share it, as a second reservation would ask for a name this
  // task has just taken.
  const fs::path out_path = run.output_names.reserve(folder / fs::path(stem + "." + run.out_ext));
  const fs::path png_out_path = text::lower(out_path.extension().string()) == ".png"
                                    ? out_path
                                    : run.output_names.reserve(folder / fs::path(stem + ".png"));
  task["out_path"] = out_path.string();
  task["png_out_path"] = png_out_path.string();
}

// A task with only one of the two paths counts as unnamed, and gets both anew if this run submits
// it.
bool has_both_paths(const GenerationTask& task) {
  return !member_text(task, "out_path").empty() && !member_text(task, "png_out_path").empty();
}

}  // namespace

void fix_output_paths(BatchRun& run) {
  // Names fixed by an earlier run of the batch are held first, so that no
  // name planned now, by this run or another, can take them.
  if (run.resume_existing)
    for (const auto& task : run.all_tasks)
      if (has_both_paths(task)) {
        run.output_names.keep(fs::path(member_text(task, "out_path")));
        run.output_names.keep(fs::path(member_text(task, "png_out_path")));
      }
  // run.tasks holds positions in all_tasks. Tasks this run does not submit are left unnamed here.
  for (const size_t position : run.tasks) {
    GenerationTask& task = run.all_tasks.at(position);
    if (run.resume_existing && has_both_paths(task)) continue;
    name_task(run, task);
  }
}

void set_up_run(BatchRun& run, const RunEngine& engine) {
  write_opening_lines(run);
  run.total_tasks = run.all_tasks.size();
  // Resumed tasks count as done from the start: with 10 tasks and 4 resumed the bar opens at 4 of
  // 10, and the first task to finish moves it to 5.
  run.done = run.resumed_count;
  run.host->progress(static_cast<long long>(*run.total_tasks), static_cast<long long>(run.done));
  write_start_lines(run);

  // Copies that a killed run left would otherwise stay in the temporary
  // folder for good; a run that still goes on elsewhere keeps its own.
  remove_abandoned_upload_folders();
  run.client = make_run_client(run);
  if (engine.prepare_client) engine.prepare_client(*run.client);
  run.task_body = engine.task_body ? engine.task_body
                                   : [](BatchRun& r, size_t task) { return run_one(r, task, *r.client); };
  run.timing = engine.timing;

  run.delay = setting_seconds(run.settings, "delay");
  run.selected_format = settings_text(run.settings, "format", "jpg");
  run.background_mode = settings_text(run.settings, "background", "正常");
  // Must be set before fix_output_paths, which builds every new file name with this extension.
  run.out_ext = ui_format_to_api_and_ext(image_request_output_format(run.selected_format, run.background_mode)).second;

  const auto service = builtin_service();
  run.ratio_resolver = run.seams.product_ratio_resolver(RatioResolverArgs{
      service->chat_url, service->chat_api_key, std::string(BUILTIN_PROMPT_MODEL), run.stop_event});
  link_pipeline_stages(run);

  fix_output_paths(run);
  // Written after the names are fixed and before any task is submitted, so a later resume finds
  // the paths and keeps them.
  run.resume_data->set_snapshot(serialize_generation_tasks(run.all_tasks));
  run.resume_data->write();

  // Leased last: a failure above leaves nothing to release.
  run.source_claim = claim_sources(run.all_tasks);
  // mark_task_terminal counts a task only on its first entry in this set, so the round has to
  // begin with it empty.
  run.terminal_tasks.clear();
}

}  // namespace kestrune::batch
