#pragma once
// "开始生成" on the task page as one decision: the page's checks in their
// fixed order, the prompt jobs of the selected styles, the entrance's prompt
// rewrites, and every value the launch leaves on the main window, from a
// snapshot of the page and the window. The Tk side takes the snapshot, writes
// what the decision says (refused or not) and, when nothing was refused,
// starts the run. Pure apart from the neighbours it is handed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_prompts.h"
#include "core/json_text.h"
#include "workspace/task_page/task_params_rules.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune::workspace {

// One prompt of one selected style, in the order a run sends them.
struct PromptJob {
  std::string prompt;
  long long style_index = 0;
  std::string style_name;
  std::string style_reference;  // the style's fixed reference picture, or empty
  bool custom = false;          // the user's own prompts (the custom style)
  bool runner_design = false;
  std::string runner_text_prompt;  // table-runner styles only
  bool operator==(const PromptJob&) const = default;
};

// The record as the run reads it back from the settings, keys in this order:
// prompt, style_index, style_name, style_reference, custom, runner_design,
// runner_text_prompt.
ojson prompt_job_json(const PromptJob& job);
ojson prompt_jobs_json(const std::vector<PromptJob>& jobs);

// What the main window keeps of one launch's jobs: a copy of each, and
// whether more than one style was selected.
struct TertiaryJobs {
  std::vector<PromptJob> jobs;
  bool multi_style_selection_active = false;
  bool operator==(const TertiaryJobs&) const = default;
};
TertiaryJobs snapshot_tertiary_jobs(const std::vector<PromptJob>& prompt_jobs, const std::vector<long long>& indices);

// The page and the main window as the launch reads them. Texts are the
// controls' texts as they stand (untrimmed).
struct LaunchSnapshot {
  // The current entrance and what the catalogue answers about it.
  std::string entrance_title;
  std::string category_key;
  std::string current_playbook_name;
  bool custom_name_batch = false;
  bool extract_name_batch = false;
  bool transfer = false;             // a garment transfer entrance
  bool optional_reference = false;   // its reference folder is optional
  bool hot_element_redraw = false;
  bool selected_runner_design = false;  // the style in task_style_var
  std::string parameter_scope;
  std::vector<catalog::TaskStyleDefinition> styles;

  // The task page.
  std::string custom_name_document;
  std::string task_reference_dir;
  std::string style_select_mode;  // "单选" or "多选"
  std::vector<long long> selected_style_indices;
  long long task_style = 0;

  // The main window's controls.
  std::string input_dir;
  std::string output_dir;
  std::string storage_mode;
  std::string ref_mode;
  std::string max_refs;  // the control's text
  std::string runner_text_mode;
  std::string hot_element_text;
  std::string product_name, product_length, product_width, product_height;
  std::string pet_outfit_requirement;
  std::string vt_background_scene, vt_model_gender, transfer_model_gender;
};

// The functions the launch asks per style and of the neighbours. Refusals of
// the style functions and of `references` are kestrune::Error with the
// sentence for the user; `read_orders` may fail in any way.
struct LaunchNeighbours {
  std::function<bool(long long index)> is_runner_design;
  std::function<std::string(long long index)> runner_text_prompt;
  std::function<catalog::TaskStylePrompts(long long index, std::string_view category_key)> prompts_for_task_style;
  std::function<std::string(long long index, std::string_view category_key, bool custom)> task_style_reference;
  std::function<void(const std::string& path)> read_orders;
  std::function<std::string()> desktop_folder;
  std::function<void(const std::string& folder)> references;
  std::function<std::string(const std::string& prompt, const std::string& framework)> prepare_builtin_entry_prompt;
  // The file system; unset: the real one.
  std::function<bool(const std::string& path)> is_folder;
  // Whether a folder directly holds a picture file the run can use as a
  // reference (.jpg, .jpeg, .png, .webp, .bmp in any letter case).
  std::function<bool(const std::string& folder)> has_reference_pictures;
};

// Everything the launch writes, in the order the Tk side applies it; an
// unset member is left as it is.
struct LaunchWrites {
  std::optional<std::string> output_dir;
  std::optional<bool> custom_extract_name_active;
  std::optional<bool> custom_name_batch_active;
  std::optional<std::string> custom_name_document;
  std::optional<bool> transfer_pipeline_active;
  std::optional<std::string> last_task_view;  // the workspace's
  std::optional<std::string> active_prompt_rule_entry;
  std::optional<std::string> active_entry_category_key;
  std::optional<std::string> work_mode;
  std::optional<bool> custom_img2img_entry_active;
  std::optional<std::string> custom_prompt_common_rule;
  std::optional<bool> root_images_only;
  std::optional<bool> optional_reference_enabled;
  std::optional<std::string> reference_dir;
  std::optional<std::string> builtin_generation_mode;
  std::optional<std::string> builtin_style;
  std::optional<std::string> builtin_framework;
  std::optional<std::string> tertiary_style_reference_path;
  std::optional<std::string> prompt_source_mode;
  std::optional<TertiaryJobs> tertiary_jobs;
  std::optional<std::string> ref_mode;
  std::optional<long long> max_refs;
  std::optional<std::string> prompt_mode;
  std::optional<long long> prompt_count;  // text and built-in prompt counts
  std::optional<std::vector<std::string>> prompt_values;
  std::optional<std::string> prompt_text;  // the prompt box, and its work mode's buffer
  std::optional<std::string> task_status;  // the workspace's
  bool operator==(const LaunchWrites&) const = default;
};

struct LaunchRefusal {
  std::string title;
  std::string text;
  bool operator==(const LaunchRefusal&) const = default;
};

struct LaunchDecision {
  // The warning to show; none when the run starts.
  std::optional<LaunchRefusal> refusal;
  // What stays written, refused or not. A refused custom-name launch leaves
  // the output folder the user chose.
  LaunchWrites writes;
  // The selected style indices and the jobs, once known.
  std::vector<long long> indices;
  std::vector<PromptJob> jobs;
  bool starts() const { return !refusal; }
};

LaunchDecision decide_launch(const LaunchSnapshot& snapshot, const LaunchNeighbours& neighbours);

// ---- the Tk side's reading ----
// The task page's own variables the launch reads are CUSTOM_NAME_DOCUMENT_VAR,
// TASK_REFERENCE_DIR_VAR (task_rules_appliers.h) and
// TASK_STYLE_SELECT_MODE_VAR (task_params_rules.h).

// The snapshot of the page (`state`, the multiple selection in selection
// order) and of the main window's variables in `vars`, with the catalogue's
// answers about the current entrance. Throws kestrune::Error when the entrance
// index lies outside the entrance table or the selected style control holds
// no integer.
LaunchSnapshot read_launch_snapshot(const ui::VariableStore& vars, const catalog::TaskPageState& state,
                                    const catalog::CatalogView& catalog,
                                    std::vector<long long> selected_style_indices);

// The neighbours of a launch over the catalogue, the task rules' neighbours
// and the main window's record; `prepare_builtin_entry_prompt` is the main
// window's; the Desktop folder is the user's.
LaunchNeighbours launch_neighbours(const catalog::TaskPageState& state, const catalog::CatalogView& catalog,
                                   const TaskRuleNeighbours& rules, const WorkspaceNeighbours& neighbours,
                                   std::function<std::string(const std::string&, const std::string&)>
                                       prepare_builtin_entry_prompt);

// The launch's texts that other code compares against.
inline constexpr std::string_view RUNNING_STATUS = "正在生成，请等待。";
inline constexpr std::string_view TASK_VIEW = "img2img_task";

}  // namespace kestrune::workspace
