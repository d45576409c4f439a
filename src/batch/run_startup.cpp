// Start-up of a batch run: the run log, the custom-name preparation of a new
// custom-name batch, the folders and parameters, and the resume folder.
#include <fmt/format.h>

#include <algorithm>

#include "batch/resume_records.h"
#include "batch/run_phases.h"
#include "core/error.h"
#include "core/settings_values.h"
#include "core/used_folders.h"
#include "core/task_plan.h"
#include "core/text.h"
#include "generation/prompts/prompt_list.h"
#include "platform/platform_error.h"

namespace kestrune::batch {

namespace {

// The folders a custom-name batch makes on the Desktop.
constexpr std::string_view CUSTOM_BATCH_PREFIX = "KestruneAI定制改名_";
// Joined to the prepared batch folder to form the run's new input_dir, so it must match the name
// of the subfolder that holds the batch's pictures.
constexpr std::string_view CUSTOM_SOURCE_FOLDER = "SKU原图";
constexpr std::string_view CUSTOM_RESULT_FOLDER = "生成结果";

// A missing key throws through required_setting. A value that is not a string is turned into its
// text form, not rejected.
std::string required_path_setting(const ojson& settings, std::string_view key) {
  return json_text_form(required_setting(settings, key));
}

// The template of a custom-name batch: the prompt of the first prompt job.
std::string custom_name_template(const ojson& settings) {
  // Only the first job counts. A missing, non-array or empty job list gives an empty template
  // instead of an error.
  const ojson* jobs = settings_value(settings, "tertiary_prompt_jobs");
  if (!jobs || !jobs->is_array() || jobs->empty()) return {};
  const ojson* prompt = settings_value(jobs->front(), "prompt");
  return prompt ? json_text_or_empty(*prompt) : std::string();
}

// Works by redirecting run.settings to the prepared batch, so it has to run before
// read_folders_and_parameters reads the folders from there. False means nothing is runnable: the
// run has already been ended and the user told, and the caller only has to stop.
bool prepare_custom_name_batch(BatchRun& run) {
  CustomNameRequest request;
  request.document = setting_text_or_empty(run.settings, "custom_name_document");
  // Read before input_dir is overwritten below: here it is still the folder the user chose.
  request.image_root = setting_text_or_empty(run.settings, "input_dir");
  request.template_text = custom_name_template(run.settings);
  request.storage_mode = settings_text(run.settings, "storage_mode", "总文件夹");
  request.extract = settings_flag(run.settings, "custom_extract_name");
  CustomNameBatch batch = run.seams.prepare_batch(request);

  // The run works on its own copy of the settings; the caller's stays as it was.
  run.settings["input_dir"] = (batch.batch_dir / fs::u8path(std::string(CUSTOM_SOURCE_FOLDER))).string();
  run.settings["output_dir"] = batch.output_dir.string();
  run.host->show_output_dir(batch.output_dir.string());
  // Kept signed so that the subtraction below is not done in size_t. With 12 report entries and 9
  // tasks the line reads 9 runnable, 3 to check.
  const long long runnable = static_cast<long long>(batch.tasks.size());
  run.log(fmt::format("定制匹配：{} 条可运行，{} 条需检查；清单已保存。", runnable,
                      static_cast<long long>(batch.report.size()) - runnable));
  // The settings already point at the new batch here, but custom_tasks and custom_batch_dir stay
  // unset.
  if (batch.tasks.empty()) {
    run.end_early("没有可运行的定制记录，请查看匹配检查清单。");
    run.host->message_box(MessageKind::warning, "没有可运行的定制记录",
                          "请查看匹配检查清单：" + batch.batch_dir.string());
    return false;
  }
  // The tasks are moved out, so batch.tasks must not be read after this; the count for the log was
  // taken earlier.
  run.custom_tasks = std::move(batch.tasks);
  run.custom_batch_dir = batch.batch_dir;
  return true;
}

// The custom-name batch folder that an output folder belongs to, when it is
// the results folder of one.
std::optional<fs::path> custom_batch_dir_of(const fs::path& output_dir) {
  // A path ending in a separator has an empty filename, so "X/生成结果/" is first reduced to "X/生成结果";
  // without this the name check below would fail.
  const fs::path folder = output_dir.has_filename() ? output_dir : output_dir.parent_path();
  if (folder.filename() != fs::u8path(std::string(CUSTOM_RESULT_FOLDER))) return std::nullopt;
  const fs::path batch = folder.parent_path();
  // Both names must fit: "KestruneAI定制改名_1/生成结果" gives the first folder, while "其他/生成结果" gives
  // nothing.
  if (!text::starts_with(batch.filename().string(), CUSTOM_BATCH_PREFIX)) return std::nullopt;
  return batch;
}

// Reads run.settings after any custom-name preparation has changed it. input_dir comes first
// because one storage mode reuses it as the output folder.
void read_folders_and_parameters(BatchRun& run) {
  const ojson& s = run.settings;
  run.input_dir = fs::path(required_path_setting(s, "input_dir"));
  run.storage_mode = settings_text(s, "storage_mode", "总文件夹");
  // In "无文件夹" mode the output_dir setting is not read at all, so its absence is no error there.
  run.output_dir = run.storage_mode == "无文件夹" ? run.input_dir : fs::path(required_path_setting(s, "output_dir"));
  run.prompts = resolve_prompts_from_settings(s);
  // These two modes fix the limit at one and do not need max_refs to be present. Otherwise it is
  // required, and 0 or a negative number is raised to 1.
  if (settings_flag(s, "print_transfer") || settings_flag(s, "reference_batch"))
    run.max_refs = 1;
  else
    run.max_refs = std::max(1LL, json_whole_number(required_setting(s, "max_refs"), "max_refs"));
  const ojson* prompt_source = settings_value(s, "prompt_source_mode");
  // The type is checked first because get<std::string> throws on a value that is not a string.
  run.explicit_reference_mode = prompt_source && prompt_source->is_string() && prompt_source->get<std::string>() == "参考图出图";
  run.optional_reference_mode = settings_flag(s, "optional_reference_enabled");
  run.reference_mode = run.explicit_reference_mode || run.optional_reference_mode;
  const ojson* concurrency = settings_value(s, "concurrency");
  // A missing value means 20. The clamp is done in long long before the cast, so 0 becomes 1, 50
  // becomes 20, and a huge number cannot wrap in the int.
  const long long wanted = concurrency ? json_whole_number(*concurrency, "concurrency") : 20;
  run.concurrency = static_cast<int>(std::clamp(wanted, 1LL, 20LL));
  run.prompt_mode = settings_text(s, "prompt_mode", PROMPT_MODE_ALL_PROMPTS);
  // A new custom-name batch had its folder set by prepare_custom_name_batch; a resumed run skips
  // that step and recovers the folder from the output path.
  if (run.resume_existing) run.custom_batch_dir = custom_batch_dir_of(run.output_dir);
}

}  // namespace

// For settings that may be absent; required_setting is the counterpart that throws.
std::string setting_text_or_empty(const ojson& settings, std::string_view key) {
  const ojson* v = settings_value(settings, key);
  return v ? json_text_or_empty(*v) : std::string();
}

// The reference points into the given settings, so it is good only while that object lives and the
// entry is not replaced.
const ojson& required_setting(const ojson& settings, std::string_view key) {
  const ojson* v = settings_value(settings, key);
  if (!v) throw Error(fmt::format("运行设置缺少“{}”，请检查后重试。", key));
  return *v;
}

// A folder that already exists passes, since create_directories reports no error for it. A failure
// becomes an Error with the system's text, with the filesystem error kept as its cause.
void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return;
  ErrorOptions options;
  options.cause = std::make_exception_ptr(fs::filesystem_error("create_directories", folder, ec));
  throw Error(fmt::format("无法创建文件夹：{}（{}）", folder.string(), platform::os_error_text(ec)), std::move(options));
}

namespace {

// The folders a start takes, named as the seller chose them.
std::string folders_line(const ojson& settings) {
  const auto folder = [&settings](std::string_view key) { return text::strip(setting_text_or_empty(settings, key)); };
  // The picture and save folders are listed even when empty; the reference folder only when one is
  // set, and the document only for a custom-name batch.
  std::vector<std::pair<std::string, std::string>> folders = {{"图片文件夹", folder("input_dir")},
                                                               {"保存文件夹", folder("output_dir")}};
  if (!folder("reference_dir").empty()) folders.emplace_back("参考图文件夹", folder("reference_dir"));
  if (settings_flag(settings, "custom_name_batch")) folders.emplace_back("定制文档", folder("custom_name_document"));
  return used_folders_line(folders);
}

}  // namespace

// The order matters: the log file is set before the first log line, the preparation precedes the
// reading of folders, and the resume paths are built from the final output_dir. On false no resume
// folder has been created.
bool start_up(BatchRun& run) {
  run.run_log_file = run.host->new_run_log("图生图");
  // First, before anything is sent: which folders this start took, whichever
  // page it came from.
  run.run_log_own(folders_line(run.settings));
  // The conditions are tested left to right, so a resumed run or an ordinary batch never reaches
  // the preparation.
  if (!run.resume_existing && settings_flag(run.settings, "custom_name_batch") && !prepare_custom_name_batch(run))
    return false;
  read_folders_and_parameters(run);
  note_used_folders(run.input_dir, run.output_dir);
  run.resume_dir = run.output_dir / fs::u8path(std::string(RESUME_DIR_NAME));
  create_folder(run.resume_dir);
  run.resume_index_file = run.resume_dir / fs::u8path(std::string(RESUME_INDEX_NAME));
  run.resume_status_file = run.output_dir / fs::u8path(std::string(PROGRESS_TEXT_NAME));
  return true;
}

}  // namespace kestrune::batch
