#pragma once
// The task page's rules applied to its controls: the page's state read from
// the variable store into a plain snapshot, the prompt summary written back,
// and the "保存提示词" button's save with its status line and boxes. The
// rules themselves live in the catalogue library and know no controls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/prompt_store.h"
#include "catalog/task_page_state.h"
#include "catalog/task_prompts.h"
#include "ui/dialogs.h"
#include "ui/variables.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune::workspace {

// The task page's variables that the rules read and write.
inline constexpr std::string_view TASK_STYLE_VAR = "task_style_var";
inline constexpr std::string_view TASK_PROMPT_COUNT_VAR = "task_prompt_count_var";
inline constexpr std::string_view TASK_PROMPT_HINT_VAR = "task_prompt_hint_var";
inline constexpr std::string_view TASK_STATUS_VAR = "task_status_var";
inline constexpr std::string_view CUSTOM_NAME_DOCUMENT_VAR = "custom_name_document_var";
inline constexpr std::string_view TASK_REFERENCE_DIR_VAR = "task_reference_dir_var";
// The main window's built-in prompt kind.
inline constexpr std::string_view BUILTIN_PROMPT_KIND_VAR = "builtin_prompt_kind_var";

// An integer control's text as the control's integer variable reads it: a
// whole number with optional sign and surrounding blanks, or a decimal number
// cut towards zero; nullopt for anything else (an empty spin box, letters).
std::optional<long long> tk_integer(std::string_view text);

// The selection the workspace keeps as its own attributes.
struct TaskSelection {
  long long current_img2img_category = 0;
  long long current_playbook_index = 0;
  std::string current_playbook_name;
};

// The page as the rules see it: the selection, the style and prompt count
// controls and the main window's built-in prompt kind read from `vars`, and
// the prompt rows' texts in row order.
catalog::TaskPageState read_task_page_state(const ui::VariableStore& vars, const TaskSelection& selection,
                                            std::vector<std::string> prompt_rows);

// What the rules need of the folders the workspace does not link.
struct TaskRuleNeighbours {
  catalog::TemplateCheck validate_template;
  std::string runner_text_prompt_default;
  catalog::BuiltinSinglePrompt get_builtin_single_prompt;  // may be empty
};

// From the main window's record and its built-in prompt function (which may
// be empty).
TaskRuleNeighbours task_rule_neighbours(const WorkspaceNeighbours& neighbours,
                                        catalog::BuiltinSinglePrompt get_builtin_single_prompt);

// The prompts a run sends for the style at `index`, with the neighbours' template check
// and built-in prompt.
catalog::TaskStylePrompts prompts_for_task_style(const catalog::TaskPageState& state,
                                                 const catalog::CatalogTables& tables, long long index,
                                                 std::string_view category_key, const TaskRuleNeighbours& neighbours);

// The prompt of a runner style's text layer, the neighbours' default when the
// style has none.
std::string runner_text_prompt(const catalog::TaskPageState& state, const catalog::CatalogView& catalog,
                               long long index, const TaskRuleNeighbours& neighbours);

// Writes the prompt summary, and the prompt count when it must change (which
// runs the count's traces, the summary's own among them). Does nothing until
// the page has created its summary variable.
void apply_task_prompt_summary(ui::VariableStore& vars, const catalog::TaskPageState& state,
                               const catalog::CatalogTables& tables);

// The "保存提示词" button: saves the rows of the current page, keeps the
// saved texts in `custom_prompt_cache`, then sets the status line and shows
// "保存成功", or shows "保存失败" with the failure. Nothing while another style
// than the custom one is selected. Returns what the save did.
catalog::PromptSaveResult apply_save_task_prompts(ui::VariableStore& vars, ui::Dialogs& dialogs,
                                                  const catalog::TaskPageState& state,
                                                  const catalog::CatalogView& catalog,
                                                  std::vector<std::string>& custom_prompt_cache);

}  // namespace kestrune::workspace
