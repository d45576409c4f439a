#pragma once
// The task page's entrance mode states as plain rules: how many prompts a
// run sends (the prompt count box's range and state, the count, and the
// count remembered for the carousel kind), the references per group, the
// print-transfer reference usage, the order of the page's lower sections,
// and what filling the page for an opened playbook sets. The Tk side reads
// a snapshot, asks these and writes the answers in the page's order.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"
#include "workspace/task_page/task_folder_roles.h"
#include "workspace/task_page/task_style_rules.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune::workspace {

// ---- prompt count ----
// The built-in prompt kind that sends several prompts ("轮播图提示词"); any
// other text sends one.
inline constexpr std::string_view CAROUSEL_PROMPT_KIND = "轮播图提示词";
// The remembered carousel count when the page is built.
inline constexpr long long DEFAULT_REMEMBERED_COUNT = 10;

struct PromptCountSnapshot {
  bool custom_name_batch = false;
  std::string category_key;
  long long playbook_index = 0;
  long long style_index = 0;      // the style variable
  size_t style_prompts = 0;       // the catalogue's prompts of the selected style
  size_t filled_rows = 0;         // prompt rows holding text
  std::string prompt_kind;        // the main window's built-in prompt kind
  std::optional<long long> count;  // the count box; nullopt when it holds no integer
  long long remembered = DEFAULT_REMEMBERED_COUNT;
};

struct PromptCountOutcome {
  long long from = 1;
  long long to = 1;
  bool enabled = false;            // "normal", else "disabled"
  std::optional<long long> count;  // the count to write; nullopt leaves it
  long long remembered = DEFAULT_REMEMBERED_COUNT;
  // The count is written before the box's range (the custom-name batch);
  // otherwise after it.
  bool count_first = false;
  bool operator==(const PromptCountOutcome&) const = default;
};

// The first rule that holds decides: the custom-name batch sends one prompt;
// "custom_img2img" up to its filled rows, editable only for the carousel
// kind; the custom playbook or custom style leaves the count to the user
// (1 to 999); another entrance that is not one-click sends every catalogue
// prompt of the style; a one-click entrance sends one prompt, or with the
// carousel kind up to the style's catalogue prompts (10 when it has none),
// bringing back the remembered count when the box holds 1 or less.
PromptCountOutcome one_click_prompt_mode(const PromptCountSnapshot& snapshot);

// The snapshot of the page as `state` holds it. Throws kestrune::Error when
// the entrance index lies outside the entrance table or the style variable
// holds no integer.
PromptCountSnapshot prompt_count_snapshot(const catalog::TaskPageState& state, const catalog::CatalogTables& tables,
                                          long long remembered);

// ---- references per group ----
inline constexpr std::string_view MULTI_REFERENCE_MODE = "多参考图";
struct ReferenceModeOutcome {
  long long max_refs = 1;
  bool enabled = false;
  bool operator==(const ReferenceModeOutcome&) const = default;
};
// "多参考图" (surrounding blanks allowed): the value kept within 2 to 9, 3
// when it holds no integer, the box enabled; any other mode: 1, disabled.
ReferenceModeOutcome task_reference_mode(std::string_view ref_mode, std::optional<long long> max_refs);

// ---- reference usage ----
inline constexpr std::string_view NORMAL_REFERENCE_USAGE = "普通参考图";
// The print transfer's usage text and default prompt, from the tools library
// through the workspace's neighbours.
struct PrintTransferTexts {
  std::string mode;
  std::string default_prompt;
};
struct ReferenceUsageOutcome {
  std::string title;
  std::string hint;
  // Rows to write: only for the print transfer while every row is blank.
  std::optional<std::vector<std::string>> prompt_rows;
  bool operator==(const ReferenceUsageOutcome&) const = default;
};
// The texts as the main window hands them over.
PrintTransferTexts print_transfer_texts(const WorkspaceNeighbours& neighbours);
ReferenceUsageOutcome reference_usage(std::string_view usage, size_t filled_rows, const PrintTransferTexts& transfer);

// ---- section order ----
enum class TaskSection { style_prompt_row, params_panel, actions_row, preview_box };
// The grid row of the first of the four lower sections (rows 0 and 1 hold
// the folder cards).
inline constexpr int FIRST_SECTION_ROW = 2;
// The sections from top to bottom: "style_transfer" puts the styles under
// the parameters and actions; the preview is always last.
std::array<TaskSection, 4> task_section_order(std::string_view category_key);

// ---- filling ----
inline constexpr std::string_view STATE_NORMAL = "normal";
inline constexpr std::string_view STATE_READONLY = "readonly";
inline constexpr std::string_view STATE_DISABLED = "disabled";

// The main window's variables a one-click entrance resets, with the value.
struct VariableWrite {
  std::string_view name;
  std::string_view value;
  bool operator==(const VariableWrite&) const = default;
};

// What filling the task page sets, for the Tk side to apply in this order.
struct TaskFillPlan {
  // The entrance found again by its id after the reload (0 when it left).
  size_t category_index = 0;
  std::string entrance_id;
  std::string title;          // the playbook name
  std::string style_heading;  // "✿  选择" + name + "风格"
  // The reset: the custom style alone, single mode, count 1, no status.
  StyleSelection selection;
  std::string select_mode{SINGLE_SELECT_MODE};
  long long prompt_count = 1;
  std::string status;
  // One card per style, in order.
  std::vector<catalog::TaskStyleDefinition> styles;
  std::array<TaskSection, 4> sections{};
  // Folder cards (the usage box is always hidden, the hint always shown).
  std::string reference_title, reference_hint;
  bool document_panel_shown = false;
  std::string input_title, input_hint, output_hint;
  bool reference_panel_shown = false;
  bool style_row_shown = false;
  // What the folder fields serve for this entrance.
  FolderRoles folder_roles;
  // Names the task the page shows (entrance, playbook): the run a start of
  // this page begins carries it, and only a page showing it mirrors that run.
  std::string task_key;
  // The page as the reset leaves it (no rows yet): the key of the saved list
  // shown in the rows, and the rules run after the rows are filled.
  catalog::TaskPageState page;
  // Main window variables: only for a one-click entrance.
  std::vector<VariableWrite> defaults;
  // Control states.
  std::string_view art_boxes_state = STATE_READONLY;
  std::string_view prompt_mode_box_state = STATE_DISABLED;
  std::string_view product_name_state = STATE_DISABLED;
};

// `tables` are the entrance tables after the reload; `entrance_id` is the id
// of the current row read before it. Throws kestrune::Error when the table
// holds no entrance.
TaskFillPlan task_fill_plan(const catalog::CatalogTables& tables, std::string_view entrance_id,
                            long long playbook_index, const std::string& playbook_name,
                            const std::string& builtin_prompt_kind);

// The main window's variables the filling resets, and the art boxes' five.
inline constexpr std::string_view STORAGE_MODE_VAR = "storage_mode_var";
inline constexpr std::array<std::string_view, 5> ART_SETTING_VARS = {
    "art_style_var", "artist_style_var", "pattern_layout_var", "ornament_pattern_var", "similarity_var"};

}  // namespace kestrune::workspace
