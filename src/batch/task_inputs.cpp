// The first half of a task: the front stage it may wait for, its reference
// images, its request size and its prompt (or, for a table-runner task, the
// finished design), and the input check line of the run log. Nothing here
// sends the task's image request.
#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "batch/engine_support.h"
#include "batch/resume_records.h"
#include "batch/run_phases.h"
#include "batch/task_run.h"
#include "core/app_values.h"
#include "core/file_names.h"
#include "core/image_tables.h"
#include "core/json_truth.h"
#include "core/path_resolve.h"
#include "core/prompt_library.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/prompts/prompt_assembly.h"
#include "generation/prompts/prompt_params.h"
#include "generation/sizes/image_client_sizes.h"
#include "generation/sizes/size_model.h"
#include "imaging/image_bytes.h"
#include "records/client_messages.h"

namespace kestrune::batch {

namespace {

// The wait for a front stage is cut into slices of this length, so a stop request is noticed after
// at most about 200 ms instead of when the front task ends.
constexpr std::chrono::milliseconds kFrontStageSlice{200};
constexpr std::string_view kManualPromptMode = "手动10条提示词";
constexpr std::string_view kSingleReference = "单参考图";
constexpr std::string_view kMultipleReferences = "多参考图";
// Searched for in the finished prompt to decide what the input check line reports, so it must stay
// word for word the same as in the rule text.
constexpr std::string_view kCommonRuleMark = "通用生成规范：严格以用户提示词和参考图为准。";

// Step 1: a later transfer stage takes the saved front output as its first
// reference, its own reference photo as its second.
void wait_for_front_stage(BatchRun& run, std::size_t position) {
  // A task without a parent depends on no other and keeps its refs as they are.
  const std::string parent = member_text(run.all_tasks[position], "pipeline_parent");
  if (parent.empty()) return;
  // The map is filled by link_pipeline_stages, which must therefore have run before any task is
  // prepared.
  const auto front = run.pipeline_parents.find(parent);
  if (front == run.pipeline_parents.end()) throw DependencyUnavailable("缺少正面任务快照，请重新建立任务");
  // The event is already set for a front task that is complete or not submitted in this run, so
  // the loop then ends at once.
  if (const auto event = run.pipeline_events.find(parent); event != run.pipeline_events.end()) {
    while (!event->second->wait_for(kFrontStageSlice)) {
      // Reached only when a slice ran out without the event, so a front stage that has finished
      // takes precedence over a stop request.
      if (run.should_stop()) throw DependencyUnavailable("流程已停止");
    }
  }

  // Held until the function returns, so it covers both the lookup of the front's completion and
  // the change to this task's refs.
  BatchRun::ResumeHeld held = run.hold_resume_lock();
  std::string front_output;
  if (run.resume_data) {
    const ojson& completed = run.resume_data->completed();
    const auto record = completed.find(member_text(run.all_tasks[front->second], "resume_key"));
    // The record may come from an earlier run's file: its place must be a
    // saved file inside the batch's output folders, as every completion must.
    if (record != completed.end() && valid_completion(*record, run.output_roots()))
      front_output = json_text_form(record->at("output_path"));
  }
  // A set event does not prove success, because link_pipeline_stages also sets it for a front task
  // that is not submitted. No resume data, no record and an invalid record all leave the text
  // empty and end here, before anything is sent.
  if (front_output.empty()) throw DependencyUnavailable("正面转印未保存，本项未提交；请先完成正面任务");
  GenerationTask& task = run.all_tasks[position];
  // The list is built afresh rather than appended to, so a repeated call gives the same one or two
  // entries. The front output must stay first: fix_request_size takes the proportions of a
  // pipeline task from the first reference.
  ojson refs = ojson::array({front_output});
  if (member_set(task, "pipeline_reference")) refs.push_back(member_text(task, "pipeline_reference"));
  task["refs"] = std::move(refs);
}

// The level's pixel budget and longest edge; a level outside the table counts
// as "1K", as it does for the preset sizes.
std::pair<long long, long long> level_limits(const std::string& level) {
  // Both values must be known; if either is missing, the pair is taken from "1K" as a whole, so
  // budget and edge never come from different levels.
  const auto budget = image_pixel_budget(level);
  const auto edge = image_max_edge(level);
  if (budget && edge) return {*budget, *edge};
  return {*image_pixel_budget("1K"), *image_max_edge("1K")};
}

// The upright size of a photo (its orientation tag applied).
std::pair<long long, long long> upright_size(const fs::path& photo) {
  const std::optional<std::string> bytes = read_file_bytes(photo);
  // An unreadable photo stops the task; no default size is put in its place.
  if (!bytes) throw Error(fmt::format("无法读取参考图片：{}", photo.string()));
  const imaging::DecodedPicture picture = imaging::decode_image_bytes(*bytes);
  return {picture.image.width(), picture.image.height()};
}

// Step 3: the request size, and the task's own copy of the settings.
void fix_request_size(BatchRun& run, const GenerationTask& task, TaskInputs& inputs) {
  // Settles one of three sizes: the configured one, one in the proportions of the order's picture,
  // or one from a recognised ratio. Changes go into inputs.task_settings, never into run.settings,
  // because the latter is shared by the batch and another task may need a different size.
  const ojson& settings = run.settings;
  inputs.task_settings = settings;
  const ojson* size = settings_value(settings, "size");
  inputs.request_size = normalize_size_text(size ? *size : ojson("1024x1024"));
  const std::string level = settings_text(settings, "image_size_level", "1K");
  const bool extract = member_set(task, "custom_extract_name") || member_set(settings, "custom_extract_name");

  // Tasks that extract the print do not follow the photo's proportions and go on to the ratio
  // setting below.
  if (member_set(task, "custom_name") && !extract) {
    // The order's own picture sets the proportions, within the level.
    if (inputs.refs.empty()) throw Error("定制换名任务缺少SKU原图，本项未提交。");
    // The last reference is the one measured, which is why an empty list has to be refused first:
    // back() on an empty vector is undefined.
    const auto [width, height] = upright_size(inputs.refs.back());
    const auto [budget, edge] = level_limits(level);
    inputs.request_size = pixel_size_for_budget(width, height, budget, edge);
    inputs.task_settings["size"] = inputs.request_size;
    return;
  }
  const ojson* ratio_setting = settings_value(settings, "image_ratio");
  const bool automatic = ratio_setting && ratio_setting->is_string() &&
                         ratio_setting->get_ref<const std::string&>() == AUTO_PRODUCT_RATIO;
  // A fixed ratio, or a table-runner design, keeps the configured size, so such tasks need neither
  // references nor a resolver at this point.
  if (!automatic || member_set(task, "runner_design")) return;
  if (inputs.refs.empty()) throw Error("任务没有参考图片，无法识别产品比例；本项未提交。");
  // Transfer and pipeline tasks are measured by their first image, which for a later stage is the
  // saved front output; other tasks by their last.
  const bool first = settings_flag(settings, "print_transfer") || member_set(task, "pipeline_stage");
  if (!run.ratio_resolver) throw Error("产品比例识别未完成，请手动选择尺寸或稍后重试。");
  const std::string ratio = run.ratio_resolver->resolve(first ? inputs.refs.front() : inputs.refs.back());
  inputs.request_size = selected_image_pixel_size(ratio, level);
  // Ratio and size are stored together because the prompt's parameter instructions are made from
  // task_settings; the automatic marker would otherwise remain there beside a definite size.
  inputs.task_settings["image_ratio"] = ratio;
  inputs.task_settings["size"] = inputs.request_size;
  // The opening lines could name no size for such a run: each task names its own.
  run.run_log_own(own_line(fmt::format("目标图片尺寸：{} 第 {} 张 {}（识别比例 {}）。", member_text(task, "base_name"),
                                       member_form(task, "prompt_index"), inputs.request_size, ratio)));
}

// Step 5: the prompt of a task that sends a request.
std::string build_task_prompt(BatchRun& run, const GenerationTask& task, const TaskInputs& inputs) {
  // Assembles the general prompt first, then picks what is sent. Pipeline stages, print transfers
  // and custom-name tasks return their own text and drop the assembled one; only the last return
  // uses it.
  const ojson& s = run.settings;
  const std::string base_prompt = member_text(task, "base_prompt");
  const ojson* index = settings_value(task, "prompt_index");
  const ojson* total = settings_value(task, "prompt_total");
  const std::string rule_entry = settings_stored_text(s, "prompt_rule_entry", "");
  std::string prompt = build_prompt(base_prompt, index ? json_whole_number(*index, "prompt_index") : 0,
                                    total ? json_whole_number(*total, "prompt_total") : 0,
                                    static_cast<long long>(inputs.refs.size()), inputs.request_size,
                                    settings_stored_text(s, "prompt_source_mode", ""), rule_entry);

  const std::string ref_mode = text::strip(settings_stored_text(s, "ref_mode", ""));
  // True for a plain edit of at most one picture. For example, one reference, no style reference,
  // an empty ref_mode (which counts as single) and no built-in product rules give true, and the
  // common rules and product tokens below are left out.
  const bool pure_single_edit = inputs.refs.size() <= 1 && !settings_flag(s, "optional_reference_enabled") &&
                                text::strip(settings_stored_text(s, "tertiary_style_reference", "")).empty() &&
                                !member_set(task, "style_reference") &&
                                (ref_mode.empty() ? std::string(kSingleReference) : ref_mode) != kMultipleReferences &&
                                !should_load_builtin_product_rules(rule_entry);
  const bool print_transfer = settings_flag(s, "print_transfer");
  if (settings_flag(s, "custom_img2img_entry") && !pure_single_edit && !print_transfer) {
    prompt = apply_custom_prompt_common_rules(prompt, settings_stored_text(s, "custom_prompt_common_rule", ""));
    const std::string product_size = text::strip(settings_stored_text(s, "builtin_product_size", ""));
    prompt = apply_builtin_prompt_tokens(
        prompt, settings_stored_text(s, "builtin_product_name", ""), settings_stored_text(s, "builtin_product_size", ""),
        settings_stored_text(s, "builtin_generation_mode", STANDARD_PRODUCT_MODE_KEY),
        settings_stored_text(s, "builtin_style", DEFAULT_BUILTIN_STYLE),
        settings_stored_text(s, "output_language", DEFAULT_OUTPUT_LANGUAGE), settings_flag(s, "strict_language", true));
    // Checked after the token step, so a size that step has put into the prompt counts as present
    // and is not stated twice. The search is for the exact stripped text: "20x30cm" is not found
    // in "20 x 30 cm", and the paragraph is added.
    if (!product_size.empty() && prompt.find(product_size) == std::string::npos)
      prompt += "\n\n产品实物尺寸：" + product_size +
                "。这是产品本体的真实长、宽、高，不是画布像素；如画面需要尺寸标注，必须逐项准确使用这些数值和单位，"
                "不得估算、调换或改写。";
  }

  // The order decides when several marks are set: a pipeline stage goes before print transfer, and
  // print transfer before a custom name.
  if (member_set(task, "pipeline_stage")) return run.seams.stage_prompt(task, inputs.request_size);
  if (print_transfer) return run.seams.transfer_prompt(base_prompt);
  if (member_set(task, "custom_name")) {
    std::string named = base_prompt;
    // Here the canvas is not shaped by the order's picture, so the prompt names the size and
    // forbids the photo's proportions.
    if (member_set(task, "custom_extract_name") || member_set(s, "custom_extract_name"))
      named += "\n输出画布尺寸：" + inputs.request_size +
               "像素，严格按此宽高比例生成完整平面印花，禁止沿用商品照片的画幅比例。";
    return named;
  }
  // Uses the task's own settings, since a recognised ratio and its size exist only there.
  return apply_generation_parameter_instructions(prompt, inputs.task_settings);
}

// Step 6: once per task key and run.
void write_input_check_line(BatchRun& run, std::size_t position, const GenerationTask& task,
                            const TaskInputs& inputs) {
  // A task without a key is told apart by its place, so position 3 logs under "任务#3" and several
  // such tasks do not silence each other.
  std::string key = member_text(task, "resume_key");
  if (key.empty()) key = fmt::format("任务#{}", position);
  {
    // Checking and marking are one insert under the lock, so of two threads with the same key only
    // one writes the line. The lock is released before the text is built and logged.
    std::lock_guard<std::mutex> guard(run.request_audit_lock);
    if (!run.request_audit_logged.insert(key).second) return;
  }
  std::vector<std::string> names;
  for (const auto& ref : inputs.refs) names.push_back(ref.filename().string());
  // A reference mode alone is not enough: with a single image there is nothing extra, and the line
  // says "无".
  const bool extra = (run.reference_mode || member_set(task, "style_reference")) && inputs.refs.size() >= 2;
  const bool common_rule = inputs.prompt.find(kCommonRuleMark) != std::string::npos;
  run.run_log(fmt::format("任务输入核对：上传图片 {} 张 [{}]；额外垫图：{}；自定义通用规范：{}；提示词来源：{}。",
                          inputs.refs.size(), names.empty() ? std::string("无") : text::join(names, "、"),
                          extra ? "有（功能明确要求）" : "无", common_rule ? "已加载" : "未加载",
                          common_rule ? "管理端/用户提示词＋通用规范＋可见生成参数" : "管理端/用户提示词＋可见生成参数"));
}

}  // namespace

// Returns the images a task uses under the current settings, without changing the task. Print
// transfer demands an exact pair; manual prompts with a single reference are cut to the first
// image; everything else passes through.
std::vector<fs::path> task_references(const GenerationTask& task, const ojson& settings) {
  const ojson* own = settings_value(task, "refs");
  std::vector<fs::path> refs = own ? paths_of(*own) : std::vector<fs::path>{};
  if (settings_flag(settings, "print_transfer")) {
    // Paths are compared after resolving, so one file written in two ways counts as the same image
    // and is refused. The size test comes first and keeps refs[0] and refs[1] in range.
    if (refs.size() != 2 || resolved_path_or_absolute(refs[0]) == resolved_path_or_absolute(refs[1]))
      throw Error("E-MOCKUP-INPUT：每项任务必须包含1张产品底图和1张不同的印花素材");
    return refs;
  }
  const ojson* mode = settings_value(settings, "prompt_source_mode");
  const ojson* ref_mode = settings_value(settings, "ref_mode");
  const bool manual = mode && mode->is_string() && mode->get_ref<const std::string&>() == kManualPromptMode;
  // A missing ref_mode counts as single; a present one must be exactly this text.
  const bool single = !ref_mode || (ref_mode->is_string() && ref_mode->get_ref<const std::string&>() == kSingleReference);
  // All conditions must hold before images are dropped: three references become one here, but stay
  // three if a style reference or the optional reference mode is on.
  if (manual && single && !member_set(task, "style_reference") && !settings_flag(settings, "optional_reference_enabled") &&
      refs.size() > 1)
    refs.resize(1);
  return refs;
}

// Each step needs the one before: waiting may rewrite the refs, the size may be measured from
// them, and the prompt uses both. Any step may throw, and the task's image request has not been
// sent by then.
TaskInputs prepare_task_inputs(BatchRun& run, std::size_t position, MultiProviderImageClient& client) {
  if (position >= run.all_tasks.size()) throw Error("任务不在本批次中。");
  wait_for_front_stage(run, position);
  // Only this thread changes the record from here on.
  const GenerationTask& task = run.all_tasks[position];

  TaskInputs inputs;
  // Stage tasks take the refs as stored, including those wait_for_front_stage has just written,
  // and skip the pair check and trimming in task_references.
  if (member_set(task, "pipeline_stage")) {
    const ojson* own = settings_value(task, "refs");
    if (own) inputs.refs = paths_of(*own);
  } else {
    inputs.refs = task_references(task, run.settings);
  }
  fix_request_size(run, task, inputs);

  // This path returns picture bytes instead of a prompt: inputs.prompt stays empty, the client's
  // size is left alone and no input check line is written.
  if (member_set(task, "runner_design")) {
    EntryBytesRequest request;
    request.refs = inputs.refs;
    request.prompt = member_text(task, "base_prompt");
    // A pointer to the shared settings, not to the task's copy, so run.settings must outlive the
    // call.
    request.settings = &run.settings;
    request.runner_text_prompt = member_text(task, "runner_text_prompt");
    request.stop_event = run.stop_event;
    request.half_cache = run.runner_half_cache;
    request.cache_key = member_text(task, "resume_key");
    inputs.img_bytes = run.seams.generate_entry_bytes(request);
    return inputs;
  }

  expect_resume_lock_free(run.resume_lock);
  // Only the client gets the normalised size; the prompt is built with request_size as
  // fix_request_size left it.
  client.set_size(normalize_openai_image_size(inputs.request_size));
  inputs.prompt = build_task_prompt(run, task, inputs);
  write_input_check_line(run, position, task, inputs);
  return inputs;
}

// Rebuilds both maps from scratch. It reads run.tasks and run.valid_completed_keys, so it must run
// after start_records has filled them and before any task waits on a front stage.
void link_pipeline_stages(BatchRun& run) {
  run.pipeline_parents.clear();
  run.pipeline_events.clear();
  for (std::size_t i = 0; i < run.all_tasks.size(); ++i) {
    const std::string id = member_text(run.all_tasks[i], "pipeline_id");
    // If two tasks carry the same id, the later position replaces the earlier one.
    if (!id.empty()) run.pipeline_parents[id] = i;
  }
  const std::unordered_set<std::size_t> submitted(run.tasks.begin(), run.tasks.end());
  for (const auto& [id, position] : run.pipeline_parents) {
    auto event = std::make_shared<platform::StopEvent>();
    // Nobody will signal a front task that is already complete or not being sent, so its event
    // starts out set. Otherwise its later stages would wait until the run is stopped; now they go
    // straight to the completion check.
    if (run.valid_completed_keys.count(member_text(run.all_tasks[position], "resume_key")) ||
        !submitted.count(position))
      event->set();
    run.pipeline_events[id] = std::move(event);
  }
}

}  // namespace kestrune::batch
