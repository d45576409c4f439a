/*
 * Computes what the prompt panel looks like and how it changes when rows are refilled, added or
 * deleted, returning plans and holding no state. The three plan functions share the height rule,
 * and refill and delete also share the rule for the delete button, so the numbers agree whichever
 * way a row count was reached. Callers pass the row count from before the change.
 */
#include "workspace/task_page/task_prompt_rows_rules.h"

#include <algorithm>

#include "core/text.h"
#include "workspace/task_page/task_page_rules.h"

namespace kestrune::workspace {

long long prompt_panel_height(std::size_t rows) {
  // The comparison guards an unsigned subtraction that would wrap below ten rows. Twelve rows give
  // 1200 + 2 * 80 = 1360.
  const long long extra = rows > MIN_PROMPT_ROWS ? static_cast<long long>(rows - MIN_PROMPT_ROWS) : 0;
  return PROMPT_PANEL_BASE_HEIGHT + extra * PROMPT_ROW_PITCH;
}

// The panel and cursor colours depend only on the look; the editing state changes the other four.
PromptRowColours prompt_row_colours(bool light, bool editable) {
  if (light) {
    if (editable) return {"#ffffff", "#ffffff", "#c6ced7", "#20252b", "#20252b", "#20252b"};
    return {"#ffffff", "#e1e4e8", "#c2c8cf", "#737b84", "#7b838b", "#20252b"};
  }
  if (editable) return {"#292929", "#232323", "#414141", "#ffffff", "#f2f2f2", "#ffffff"};
  return {"#292929", "#34373c", "#50555c", "#c7cbd0", "#8d949c", "#ffffff"};
}

bool prompt_delete_enabled(bool custom_style_selected, std::size_t rows) {
  return custom_style_selected && rows > MIN_PROMPT_ROWS;
}

PromptEditingState prompt_editing_state(bool custom_style_selected, std::size_t rows) {
  const std::string_view state = custom_style_selected ? "normal" : "disabled";
  return {state, state, custom_style_selected, custom_style_selected,
          prompt_delete_enabled(custom_style_selected, rows)};
}

PromptRefillPlan prompt_refill_plan(const std::vector<bool>& read_only, const std::vector<std::string>& values,
                                    bool custom_style_selected) {
  PromptRefillPlan plan;
  const std::size_t current = read_only.size();
  const std::size_t target = std::max(MIN_PROMPT_ROWS, values.size());
  if (current > target) plan.remove = current - target;
  if (current < target) plan.append = target - current;
  plan.rows.reserve(target);
  // With 12 rows and 3 values the target is 10: two rows go, and rows 4 to 10 get empty text. The
  // i < current test guards the read and leaves built rows editable.
  for (std::size_t i = 0; i < target; ++i)
    plan.rows.push_back({i < values.size() ? values[i] : std::string(), i < current && read_only[i]});
  // Blank values keep their row but are not counted, so "a", "", "b" gives 2.
  const auto filled = std::count_if(values.begin(), values.end(), [](const std::string& v) { return !text::is_blank(v); });
  plan.prompt_count = std::max<long long>(1, filled);
  plan.panel_height = prompt_panel_height(target);
  plan.delete_enabled = prompt_delete_enabled(custom_style_selected, target);
  return plan;
}

std::optional<PromptAddPlan> prompt_add_plan(std::size_t rows, bool custom_style_selected) {
  if (!custom_style_selected) return std::nullopt;
  // The old count is also the new row's zero-based index.
  return PromptAddPlan{prompt_panel_height(rows + 1), prompt_row_number(rows)};
}

std::optional<PromptDeletePlan> prompt_delete_plan(std::size_t rows, bool custom_style_selected,
                                                   std::optional<long long> prompt_count) {
  if (!custom_style_selected || rows <= MIN_PROMPT_ROWS) return std::nullopt;
  PromptDeletePlan plan;
  plan.rows_left = rows - 1;
  const long long requested = prompt_count && *prompt_count != 0 ? *prompt_count : 1;
  // Deleting from 12 rows with a count of 12 leaves 11 for both; a count of 5 stays 5.
  plan.prompt_count = std::min(requested, static_cast<long long>(plan.rows_left));
  plan.panel_height = prompt_panel_height(plan.rows_left);
  plan.delete_enabled = prompt_delete_enabled(custom_style_selected, plan.rows_left);
  return plan;
}

}  // namespace kestrune::workspace
