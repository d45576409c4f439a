/*
 * Decides a launch from copied values: read_launch_snapshot collects the variables and page state,
 * launch_neighbours binds the catalogue and file lookups, and decide_launch runs the Launch class
 * over both. Launch goes through checks, jobs, rewrites and finish in that order and fills one
 * LaunchDecision. checks settles the style indices, jobs turns them into prompts, rewrites edits
 * those, and finish fixes the reference mode and the values derived from the final prompts. A
 * refusal throws out of the current step, so the later ones do not run.
 */
#include "workspace/task_page/task_launch_rules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "catalog/runner_playbook.h"
#include "catalog/task_styles.h"
#include "catalog/workflow_parameters.h"
#include "core/error.h"
#include "core/name_grouping.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/platform_error.h"
#include "records/client_messages.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune::workspace {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MULTI_SELECT = "多选";
constexpr std::string_view MANUAL_TEXT = "手动输入";
constexpr std::string_view STORAGE_ALL = "总文件夹";
constexpr std::string_view STORAGE_SEPARATE = "单独文件夹";
constexpr std::string_view STORAGE_NONE = "无文件夹";
constexpr std::string_view SINGLE_REFERENCE = "单参考图";
constexpr std::string_view MULTI_REFERENCE = "多参考图";
constexpr std::string_view IMAGE_TO_IMAGE = "图生图";
constexpr std::string_view SOURCE_REFERENCE = "参考图出图";
constexpr std::string_view SOURCE_MANUAL = "手动10条提示词";
constexpr std::string_view ALL_PROMPTS_PER_GROUP = "每组跑全部提示词";
constexpr std::string_view REFERENCE_RENDER = "reference_render";
constexpr std::string_view PET_OUTFIT = "pet_outfit";

constexpr std::string_view OUTFIT_DOUBLE = "{{换装要求}}";
constexpr std::string_view OUTFIT_SINGLE = "{换装要求}";
constexpr std::string_view ROLE_RULE =
    "参考图使用规则：第1张图片是用户选择的固定参考图，第2张及后续图片是本次必须处理的目标原图。"
    "严格按用户提示词使用参考图，不得用第1张图的主体替代目标原图，也不得忽略目标原图。\n\n";
constexpr std::string_view PROMPT_SHORTAGE_HINT = "请补充提示词或调小“提示词数量”。";
// Lower case with the dot, as the suffix is lowered before it is looked up.
constexpr std::array<std::string_view, 5> REFERENCE_SUFFIXES = {".jpg", ".jpeg", ".png", ".webp", ".bmp"};

// The error code overload makes an unreadable or missing path answer false instead of throwing.
bool real_is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::u8path(path), ec);
}

// Looks at the folder's direct entries and stops at the first picture. A folder that cannot be
// opened sets ec, the loop does not run and the answer is false.
bool real_has_reference_pictures(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::u8path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const std::string suffix = text::lower(file_name_suffix(it->path().filename().string()));
    if (std::find(REFERENCE_SUFFIXES.begin(), REFERENCE_SUFFIXES.end(), suffix) != REFERENCE_SUFFIXES.end())
      return true;
  }
  return false;
}

// A neighbour's failure in the wording a customer may see.
std::string public_failure_text(std::exception_ptr failure, std::string_view fallback) {
  std::string text = public_message(failure);
  return text.empty() ? std::string(fallback) : text;
}

// A bare file name such as "a.png" has an empty parent, which becomes "." so that the result still
// names a folder.
std::string parent_folder(const std::string& path) {
  const std::string parent = fs::u8path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// Runs the launch's steps in order over one decision.
class Launch {
 public:
  // Keeps references, so the snapshot and the neighbours must outlive the object; decide_launch
  // uses it up within one call.
  Launch(const LaunchSnapshot& s, const LaunchNeighbours& n) : s_(s), n_(n) {}

  LaunchDecision run() {
    steps();
    // Moves the decision out, which makes an instance good for one run.
    return std::move(d_);
  }

 private:
  // Each refusal ends the launch; what was written before it stays.
  struct Refused {};
  // Records the warning and unwinds to steps(). Refused is not an Error, so the handlers for
  // neighbour failures do not mistake it for one, and a refusal raised inside such a handler
  // leaves its try block for good.
  [[noreturn]] void refuse(std::string_view title, std::string text) {
    d_.refusal = LaunchRefusal{std::string(title), std::move(text)};
    throw Refused{};
  }

  void steps() {
    try {
      checks();
      jobs();
      rewrites();
      finish();
    } catch (const Refused&) {
      // A refused custom-name launch puts back the folder the user chose.
      d_.writes.output_dir.reset();
    }
  }

  // An injected test takes the place of the disk when one is given.
  bool is_folder(const std::string& path) const { return n_.is_folder ? n_.is_folder(path) : real_is_folder(path); }

  // Settles what the later steps rely on: output_dir_, ref_mode_ and a non-empty d_.indices. The
  // order matters, as the first failing check picks the warning and the writes made before it stay
  // in the decision.
  void checks() {
    LaunchWrites& w = d_.writes;
    // Table-runner text typed by hand must be there.
    if (s_.selected_runner_design && s_.runner_text_mode == MANUAL_TEXT && text::strip(s_.hot_element_text).empty())
      refuse("缺少文字", "手动输入模式请填写“增加文字”。");

    output_dir_ = s_.output_dir;
    if (s_.custom_name_batch) {
      try {
        // Called to find out whether the document can be read; the orders themselves are not used
        // here.
        n_.read_orders(text::strip(s_.custom_name_document));
      } catch (...) {
        refuse("定制文档", public_failure_text(std::current_exception(), "定制文档无法读取，请检查文件后重试。"));
      }
      // Refused before anything is copied when no folder can take the batch.
      try {
        output_dir_ = n_.desktop_folder();
      } catch (const platform::PlatformError& e) {
        refuse("桌面文件夹", e.what());
      }
      w.output_dir = output_dir_;
      // With the folder-less storage mode ruled out here, a custom-name batch has to name a save
      // folder further down.
      if (s_.storage_mode != STORAGE_ALL && s_.storage_mode != STORAGE_SEPARATE)
        refuse("存储位置", "定制换名请选择总文件夹或单独文件夹。");
    }
    w.custom_extract_name_active = s_.extract_name_batch;
    w.custom_name_batch_active = s_.custom_name_batch;
    w.custom_name_document = s_.custom_name_batch ? text::strip(s_.custom_name_document) : std::string();

    const std::string input = text::strip(s_.input_dir);
    const std::string output = text::strip(output_dir_);
    // Only an empty picture folder is excused, and only when both batch flags are set. A folder
    // that is filled in but does not exist is refused even then.
    const bool may_lack_input = s_.custom_name_batch && s_.extract_name_batch && input.empty();
    if (!may_lack_input && (input.empty() || !is_folder(input)))
      refuse("缺少图片文件夹", "请先选择有效的图片文件夹。");
    // The folder-less mode needs no save folder. For a custom-name batch, output is the Desktop
    // folder found above, not the text of the field.
    if (s_.storage_mode != STORAGE_NONE && output.empty()) refuse("缺少保存文件夹", "请先选择保存图片文件夹。");

    w.transfer_pipeline_active = s_.transfer;
    ref_mode_ = s_.ref_mode;
    if (s_.transfer) {
      try {
        // Run for its failure alone: an Error means the reference folder cannot be used, and the
        // returned value is dropped.
        n_.references(text::strip(s_.task_reference_dir));
      } catch (const Error&) {
        refuse("流程参考图", public_failure_text(std::current_exception(), "参考图文件夹无法使用，请检查后重试。"));
      }
      single_reference();
    }
    if (s_.category_key == REFERENCE_RENDER) {
      if (text::strip(s_.task_reference_dir).empty()) refuse("缺少参考图", "请选择参考图文件夹，可放多张底图。");
      single_reference();
    }
    if (s_.category_key == catalog::SMART_MOCKUP_ID) {
      // One dimension is enough: length "20" with width and height empty passes, while three blank
      // fields are refused.
      const bool no_size = text::strip(s_.product_length).empty() && text::strip(s_.product_width).empty() &&
                           text::strip(s_.product_height).empty();
      if (text::strip(s_.product_name).empty() || no_size)
        refuse("缺少产品信息", "POD产品一键套图必须填写产品名字；长、宽、高至少填写一项后才能开始生成。");
    }

    // The selected styles, in selection order, inside the style list; else
    // the single selection as it stands.
    std::vector<long long> chosen =
        s_.style_select_mode == MULTI_SELECT ? s_.selected_style_indices : std::vector<long long>{s_.task_style};
    std::vector<long long>& indices = d_.indices;
    // Indices outside the style list are dropped and the order is kept: with three styles, a
    // selection of 2, 7, 0 becomes 2, 0.
    for (long long i : chosen)
      if (i >= 0 && static_cast<unsigned long long>(i) < s_.styles.size()) indices.push_back(i);
    // Keeps the list non-empty for the back() and front-of-list logic later. The fallback index is
    // not range-checked, which is why rewrites() tests it before looking up the style.
    if (indices.empty()) indices = {s_.task_style};

    // Counts the runner designs so that a mixture can be told from a pure selection: 0 of 3 or 3
    // of 3 passes, 1 of 3 is refused.
    size_t runners = 0;
    for (long long i : indices) runners += n_.is_runner_design(i) ? 1 : 0;
    if (runners != 0 && runners != indices.size()) refuse("入口选择冲突", "桌旗独立流程与普通入口请分别运行。");
    // Index 0 is the custom entry; it may run alone but not beside another style.
    if (indices.size() > 1 && std::find(indices.begin(), indices.end(), 0) != indices.end())
      refuse("入口选择冲突", "自定义入口不能和内置入口同时多选，请单独运行自定义入口。");
  }

  // Changes both the write and ref_mode_, because finish() derives the final mode from ref_mode_
  // and would otherwise return to the user's choice.
  void single_reference() {
    d_.writes.ref_mode = std::string(SINGLE_REFERENCE);
    d_.writes.max_refs = 1;
    ref_mode_ = std::string(SINGLE_REFERENCE);
  }

  // Makes one job per prompt, in selection order and then in the style's own order: two styles
  // with 3 and 2 prompts give 5 jobs, the first 3 with the first style's index.
  void jobs() {
    std::vector<PromptJob>& jobs = d_.jobs;
    try {
      for (long long index : d_.indices) {
        catalog::TaskStylePrompts style = n_.prompts_for_task_style(index, s_.category_key);
        const std::string reference = n_.task_style_reference(index, s_.category_key, style.custom);
        const bool runner = n_.is_runner_design(index);
        for (std::string& prompt : style.prompts)
          jobs.push_back({std::move(prompt), index, style.style.name, runner ? std::string() : reference,
                          style.custom, runner, runner ? n_.runner_text_prompt(index) : std::string()});
      }
    } catch (const Error& e) {
      // An Error from any of the lookups above ends the launch with its own message followed by
      // the hint, even if earlier styles already gave jobs.
      refuse("提示词数量不足", e.message() + "\n" + std::string(PROMPT_SHORTAGE_HINT));
    }
    // Needs a single selected style whose prompts are custom; the number of its prompts does not
    // matter.
    custom_prompt_entry_ = d_.indices.size() == 1 && !jobs.empty() && jobs.front().custom;
    if (jobs.empty()) refuse("缺少提示词", "自定义模式需要填写提示词。");
  }

  // The rewrites of every job's prompt, in their fixed order.
  void rewrites() {
    LaunchWrites& w = d_.writes;
    std::vector<PromptJob>& jobs = d_.jobs;

    if (s_.category_key == PET_OUTFIT) {
      // A blank requirement leaves the prompts as they are, placeholders included.
      const std::string requirement = text::strip(s_.pet_outfit_requirement);
      if (!requirement.empty())
        for (PromptJob& job : jobs) {
          if (text::contains(job.prompt, OUTFIT_DOUBLE) || text::contains(job.prompt, OUTFIT_SINGLE)) {
            // The double-brace form goes first because it contains the single-brace one. In the
            // other order "{{换装要求}}" would keep its outer braces around the inserted text.
            job.prompt = text::replace_all(job.prompt, OUTFIT_DOUBLE, requirement);
            job.prompt = text::replace_all(job.prompt, OUTFIT_SINGLE, requirement);
          } else {
            // Without a placeholder the requirement is added as a sentence at the end, so it
            // reaches the prompt either way.
            job.prompt += "\n\n本次换装要求：" + requirement + "。";
          }
        }
    }

    // Asks for the exact wording in every job of the launch; a selected runner design skips this,
    // as its jobs hold a separate text prompt.
    if (s_.hot_element_redraw && !s_.selected_runner_design) {
      const std::string visible = text::strip(s_.hot_element_text);
      if (!visible.empty()) {
        const std::string rule = "\n\n文字强制要求：最终成图中必须清晰、准确、完整地显示文字“" + visible +
                                 "”。必须逐字保留用户输入的内容、大小写、数字、标点和顺序，不得改写、翻译、漏字、"
                                 "错字、重复字符、镜像或生成乱码；文字需要自然融入整体图案构图，并保持清晰可读。";
        for (PromptJob& job : jobs) job.prompt += rule;
      }
    }

    // Points into the snapshot's style list, or is null when the index lies outside it. A negative
    // index turns into a huge unsigned number and fails the same test.
    const catalog::TaskStyleDefinition* last_style =
        static_cast<unsigned long long>(d_.indices.back()) < s_.styles.size()
            ? &s_.styles[static_cast<size_t>(d_.indices.back())]
            : nullptr;
    w.last_task_view = std::string(TASK_VIEW);
    w.active_prompt_rule_entry = s_.entrance_title;
    w.active_entry_category_key = s_.category_key;
    w.work_mode = std::string(IMAGE_TO_IMAGE);
    w.custom_img2img_entry_active = custom_prompt_entry_;
    // A custom entry has one selected style, so the last style is that style; other launches clear
    // the rule.
    w.custom_prompt_common_rule = custom_prompt_entry_ && last_style ? last_style->prompt : std::string();
    w.root_images_only = true;

    const std::string optional_dir = text::strip(s_.task_reference_dir);
    // The folder counts only for an entrance that takes an optional reference. A blank field means
    // no reference and is not an error.
    const bool optional_enabled = s_.optional_reference && !optional_dir.empty();
    if (optional_enabled) {
      if (!is_folder(optional_dir))
        refuse("参考图文件夹不存在", "请选择有效的参考图文件夹，或清空该项后按无参考图生成。");
      const bool pictures =
          n_.has_reference_pictures ? n_.has_reference_pictures(optional_dir) : real_has_reference_pictures(optional_dir);
      if (!pictures) refuse("缺少参考图", "参考图文件夹内没有可用图片；请放入图片，或清空该项后按无参考图生成。");
      // Goes in front of the text built so far, the outfit and wording additions included.
      // Transfer launches do without this rule.
      if (!s_.transfer)
        for (PromptJob& job : jobs) job.prompt = std::string(ROLE_RULE) + job.prompt;
    }
    w.optional_reference_enabled = optional_enabled;
    // Provisional: finish() may replace this folder with a style's own, the transfer's, or none.
    w.reference_dir = optional_enabled ? optional_dir : std::string();

    if (catalog::is_one_click_entrance(s_.category_key)) {
      w.builtin_generation_mode =
          std::string(s_.category_key == catalog::DETAIL_PAGE_ID ? "标准商品模式" : "印花图模式");
      w.builtin_style = s_.current_playbook_name;
      w.builtin_framework = last_style ? last_style->name : std::string();
      for (PromptJob& job : jobs)
        if (!job.custom) job.prompt = n_.prepare_builtin_entry_prompt(job.prompt, job.style_name);
    }

    const std::string& scope = s_.parameter_scope;
    // Values of another scope's controls are blanked, so a scene or gender left over from a
    // different entrance does not get into these prompts.
    const std::string scene = scope == catalog::SCOPE_VT_DETAIL ? s_.vt_background_scene : std::string();
    const std::string gender = scope == catalog::SCOPE_VT_DETAIL       ? s_.vt_model_gender
                               : scope == catalog::SCOPE_TRANSFER_DETAIL ? s_.transfer_model_gender
                                                                        : std::string();
    for (PromptJob& job : jobs) job.prompt = catalog::apply_entry_parameters(job.prompt, scope, scene, gender);
  }

  // Later blocks override earlier ones: the style reference is settled first, then the custom-name
  // batch, then the transfer. The prompt text and the running status are filled in after the last
  // possible refusal, so a refused decision lacks them.
  void finish() {
    LaunchWrites& w = d_.writes;
    std::vector<PromptJob>& jobs = d_.jobs;

    std::string selected_ref_mode = text::strip(ref_mode_);
    // Any text other than the two known modes counts as single reference.
    if (selected_ref_mode != SINGLE_REFERENCE && selected_ref_mode != MULTI_REFERENCE)
      selected_ref_mode = std::string(SINGLE_REFERENCE);

    std::vector<std::string> references;
    // The reference-render entrance works from the folder the user chose, so references belonging
    // to its styles are not considered.
    if (s_.category_key != REFERENCE_RENDER)
      for (const PromptJob& job : jobs)
        if (!job.style_reference.empty()) references.push_back(job.style_reference);
    // A lone job turns its style reference into the run's reference: "refs/a.png" gives that path
    // and the folder "refs", and replaces the optional reference. With several jobs the references
    // stay in the jobs, since one path could not serve them all.
    if (jobs.size() == 1 && !references.empty()) {
      w.tertiary_style_reference_path = references.front();
      w.reference_dir = parent_folder(references.front());
      w.prompt_source_mode = std::string(SOURCE_REFERENCE);
      w.optional_reference_enabled = false;
    } else {
      w.tertiary_style_reference_path = std::string();
      w.prompt_source_mode = std::string(SOURCE_MANUAL);
    }

    if (s_.custom_name_batch) {
      // More than one job would render an order more than once, so the batch accepts a single
      // prompt.
      if (jobs.size() > 1) refuse("定制任务", "请选择一个子入口；每条定制记录只生成一次。");
      w.ref_mode = std::string(SINGLE_REFERENCE);
      // Must change along with w.ref_mode, which is written again from this variable below.
      selected_ref_mode = std::string(SINGLE_REFERENCE);
      w.optional_reference_enabled = false;
      w.tertiary_style_reference_path = std::string();
      w.reference_dir = std::string();
      w.custom_img2img_entry_active = false;
    }

    if (s_.transfer) {
      // Set again here because rewrites() may have emptied it or the style reference above
      // replaced it.
      w.reference_dir = text::strip(s_.task_reference_dir);
      w.optional_reference_enabled = false;
      w.tertiary_style_reference_path = std::string();
      w.prompt_source_mode = std::string(SOURCE_MANUAL);
      w.custom_img2img_entry_active = false;
      // Has to come before the snapshot below, which copies the jobs together with their
      // references.
      for (PromptJob& job : jobs) job.style_reference.clear();
    }

    w.tertiary_jobs = snapshot_tertiary_jobs(jobs, d_.indices);

    w.ref_mode = selected_ref_mode;
    if (selected_ref_mode == SINGLE_REFERENCE) {
      w.max_refs = 1;
    } else {
      // The count as the control's integer reads it, else 3.
      const std::optional<long long> count = tk_integer(s_.max_refs);
      // Multiple references means 2 to 9: "12" becomes 9, "1" becomes 2, and a text that is no
      // integer gives 3.
      w.max_refs = count ? std::clamp(*count, 2LL, 9LL) : 3;
    }

    std::vector<std::string> prompts;
    for (const PromptJob& job : jobs) prompts.push_back(job.prompt);
    w.prompt_mode = std::string(ALL_PROMPTS_PER_GROUP);
    // Counts prompts, not lines. The rewrites can put line breaks inside a prompt, so the joined
    // text may have more lines than this, and prompt_values keeps the prompts apart.
    w.prompt_count = static_cast<long long>(prompts.size());
    w.prompt_text = text::join(prompts, "\n");
    w.prompt_values = std::move(prompts);
    w.task_status = std::string(RUNNING_STATUS);
  }

  const LaunchSnapshot& s_;
  const LaunchNeighbours& n_;
  LaunchDecision d_;
  // The save folder this run is checked against: the field's text, or the Desktop folder for a
  // custom-name batch.
  std::string output_dir_;
  // The reference mode in force, either the control's or the single mode forced by
  // single_reference().
  std::string ref_mode_;
  bool custom_prompt_entry_ = false;
};

}  // namespace

ojson prompt_job_json(const PromptJob& job) {
  ojson record = ojson::object();
  record["prompt"] = job.prompt;
  record["style_index"] = job.style_index;
  record["style_name"] = job.style_name;
  record["style_reference"] = job.style_reference;
  record["custom"] = job.custom;
  record["runner_design"] = job.runner_design;
  record["runner_text_prompt"] = job.runner_text_prompt;
  return record;
}

ojson prompt_jobs_json(const std::vector<PromptJob>& jobs) {
  ojson list = ojson::array();
  for (const PromptJob& job : jobs) list.push_back(prompt_job_json(job));
  return list;
}

// The flag tells whether several styles were selected, not several prompts: one style with 5
// prompts gives false. The jobs are copied, so later changes to the list do not reach the
// snapshot.
TertiaryJobs snapshot_tertiary_jobs(const std::vector<PromptJob>& prompt_jobs, const std::vector<long long>& indices) {
  return {prompt_jobs, indices.size() > 1};
}

LaunchDecision decide_launch(const LaunchSnapshot& snapshot, const LaunchNeighbours& neighbours) {
  return Launch(snapshot, neighbours).run();
}

// Takes every value the decision needs from the variables and page state in one go, as Launch has
// no access to either.
LaunchSnapshot read_launch_snapshot(const ui::VariableStore& vars, const catalog::TaskPageState& state,
                                    const catalog::CatalogView& catalog,
                                    std::vector<long long> selected_style_indices) {
  const catalog::CatalogTables& tables = *catalog.tables;
  const catalog::EntranceRow& entrance = catalog::current_entrance(state, tables);
  LaunchSnapshot s;
  s.entrance_title = entrance.title;
  s.category_key = entrance.id;
  s.current_playbook_name = state.current_playbook_name;
  s.custom_name_batch = catalog::is_custom_name_batch(state, tables);
  s.extract_name_batch = catalog::is_extract_name_batch(state, tables);
  s.transfer = tables.catalog_transfer_category_ids.count(entrance.id) > 0;
  s.optional_reference = tables.optional_reference_category_keys.count(entrance.id) > 0;
  s.hot_element_redraw = catalog::is_hot_element_redraw(state, tables);
  // Asks about the currently selected style; the neighbour of the same purpose takes an index and
  // is used for the styles of a multiple selection.
  s.selected_runner_design = catalog::is_runner_design(state, catalog);
  // Depends on s.transfer, which therefore has to be set first.
  s.parameter_scope = catalog::parameter_scope(entrance.id, entrance.title, state.current_playbook_name,
                                               s.transfer ? "transfer_pipeline" : "");
  s.styles = catalog::task_style_definitions(state, tables);

  s.custom_name_document = vars.get(CUSTOM_NAME_DOCUMENT_VAR);
  s.task_reference_dir = vars.get(TASK_REFERENCE_DIR_VAR);
  s.style_select_mode = vars.get(TASK_STYLE_SELECT_MODE_VAR);
  s.selected_style_indices = std::move(selected_style_indices);
  s.task_style = catalog::selected_style(state);

  s.input_dir = vars.get("input_dir_var");
  s.output_dir = vars.get("output_dir_var");
  s.storage_mode = vars.get("storage_mode_var");
  s.ref_mode = vars.get("ref_mode_var");
  // Kept as text, because finish() does the parsing and supplies the default.
  s.max_refs = vars.get("max_refs_var");
  s.runner_text_mode = vars.get("runner_text_mode_var");
  s.hot_element_text = vars.get("hot_element_text_var");
  s.product_name = vars.get("builtin_product_name_var");
  s.product_length = vars.get("builtin_product_length_var");
  s.product_width = vars.get("builtin_product_width_var");
  s.product_height = vars.get("builtin_product_height_var");
  s.pet_outfit_requirement = vars.get("pet_outfit_requirement_var");
  s.vt_background_scene = vars.get("vt_background_scene_var");
  s.vt_model_gender = vars.get("vt_model_gender_var");
  s.transfer_model_gender = vars.get("transfer_model_gender_var");
  return s;
}

// The callbacks hold their own copies of the state, view and rules, so they do not depend on these
// parameters after the return. is_folder and has_reference_pictures stay empty, which makes Launch
// look at the disk.
LaunchNeighbours launch_neighbours(const catalog::TaskPageState& state, const catalog::CatalogView& catalog,
                                   const TaskRuleNeighbours& rules, const WorkspaceNeighbours& neighbours,
                                   std::function<std::string(const std::string&, const std::string&)>
                                       prepare_builtin_entry_prompt) {
  LaunchNeighbours n;
  n.is_runner_design = [state, catalog](long long index) { return catalog::is_runner_design(state, catalog, index); };
  n.runner_text_prompt = [state, catalog, rules](long long index) {
    return runner_text_prompt(state, catalog, index, rules);
  };
  n.prompts_for_task_style = [state, catalog, rules](long long index, std::string_view category_key) {
    return prompts_for_task_style(state, *catalog.tables, index, category_key, rules);
  };
  n.task_style_reference = [state, catalog](long long index, std::string_view category_key, bool custom) {
    return catalog::task_style_reference(state, catalog, index, category_key, custom);
  };
  n.read_orders = neighbours.read_orders;
  n.references = neighbours.references;
  // Looked up when called, which happens only for a custom-name batch; other launches do not touch
  // the Desktop folder.
  n.desktop_folder = [] { return platform::usable_desktop_dir().string(); };
  n.prepare_builtin_entry_prompt = std::move(prepare_builtin_entry_prompt);
  return n;
}

}  // namespace kestrune::workspace
