#pragma once
// The task page's prompt rows as plain rules: the panel's height for a row
// count, the row numbers, the colours of a row by look and editing state,
// and what refilling, adding and deleting rows change. The Tk side keeps the
// rows' widgets and applies these plans; the rows' texts are read with the
// catalogue's row readers (task_custom_prompt_values, task_custom_prompts).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::workspace {

inline constexpr std::size_t MIN_PROMPT_ROWS = 10;
inline constexpr int PROMPT_ROW_HEIGHT = 72;       // card height and grid row minimum
inline constexpr int PROMPT_ROW_PADY = 4;
inline constexpr int PROMPT_ROW_INSET_X = 5;
inline constexpr int PROMPT_ROW_INSET_Y = 4;
inline constexpr int PROMPT_TEXT_LINES = 2;
inline constexpr std::string_view PROMPT_ROWS_GROUP = "prompt_rows";
inline constexpr int PROMPT_PANEL_BASE_HEIGHT = 1200;
inline constexpr int PROMPT_ROW_PITCH = PROMPT_ROW_HEIGHT + 2 * PROMPT_ROW_PADY;

// The prompt panel's height for `rows` rows: 1200 up to ten rows, 80 more
// for each row beyond them.
long long prompt_panel_height(std::size_t rows);
// A row's number is task_page_rules.h's prompt_row_number.

// ---- colours ----
struct PromptRowColours {
  std::string_view panel;   // the card's canvas
  std::string_view fill;    // card, number and text background
  std::string_view border;
  std::string_view number;
  std::string_view text;
  std::string_view cursor;  // a new row's insertion cursor; the editing state leaves it
  bool operator==(const PromptRowColours&) const = default;
};
// A row's colours in the light or dark look, editable or read-only. A new
// row is built with the editable colours.
PromptRowColours prompt_row_colours(bool light, bool editable);

// What the editing state sets besides the rows' colours: the rows' text
// state and the prompt controls, for the selected style.
struct PromptEditingState {
  std::string_view text_state;        // "normal" or "disabled"
  std::string_view count_spin_state;  // "normal" or "disabled"
  bool save_enabled = false;
  bool add_enabled = false;
  bool delete_enabled = false;
  bool operator==(const PromptEditingState&) const = default;
};
// The rows are the custom style's: editable only while it is selected
// (style 0); the delete button also needs more than ten rows.
PromptEditingState prompt_editing_state(bool custom_style_selected, std::size_t rows);

// Whether "删除提示词" is enabled.
bool prompt_delete_enabled(bool custom_style_selected, std::size_t rows);

// ---- refilling ----
// One row after a refill: the text written in (unchanged, not trimmed) and
// whether the row is left read-only. A kept row keeps its state; a built
// row is editable.
struct PromptRowFill {
  std::string text;
  bool read_only = false;
  bool operator==(const PromptRowFill&) const = default;
};
struct PromptRefillPlan {
  std::size_t remove = 0;  // rows taken off the end first
  std::size_t append = 0;  // rows then built at the end
  std::vector<PromptRowFill> rows;  // every row after the refill, in order
  long long prompt_count = 1;       // the non-blank values, at least 1
  long long panel_height = PROMPT_PANEL_BASE_HEIGHT;
  bool delete_enabled = false;
};
// Refills the rows with `values`: max(10, values) rows, surplus ones removed
// from the end and missing ones built, existing rows reused with their
// state. `read_only` holds each existing row's state in row order.
PromptRefillPlan prompt_refill_plan(const std::vector<bool>& read_only, const std::vector<std::string>& values,
                                    bool custom_style_selected);

// ---- adding and deleting ----
struct PromptAddPlan {
  long long panel_height = PROMPT_PANEL_BASE_HEIGHT;
  std::string number;  // the new row's number
};
// One row more at the end; nullopt (nothing changes) unless the custom
// style is selected.
std::optional<PromptAddPlan> prompt_add_plan(std::size_t rows, bool custom_style_selected);

struct PromptDeletePlan {
  std::size_t rows_left = 0;
  long long prompt_count = 1;
  long long panel_height = PROMPT_PANEL_BASE_HEIGHT;
  bool delete_enabled = false;
};
// The last row removed; nullopt (nothing changes) unless the custom style is
// selected and more than ten rows exist. `prompt_count` is the count
// control's integer (nullopt when it holds none, which counts as 1, as does
// 0); the count becomes the smaller of it and the rows left.
std::optional<PromptDeletePlan> prompt_delete_plan(std::size_t rows, bool custom_style_selected,
                                                   std::optional<long long> prompt_count);

}  // namespace kestrune::workspace
