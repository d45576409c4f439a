/*
 * Connects the task page's controls to the catalogue's prompt rules. Control texts are read from
 * the variable store into a TaskPageState snapshot, and the other calls work on that snapshot
 * rather than on the live controls, so a changed control needs a new snapshot. Two functions just
 * add the neighbours' template check, default text or built-in prompt to a catalogue call. Two
 * more run a rule and carry its result back to the variables, the prompt cache and the dialog
 * boxes.
 */
#include "workspace/task_page/task_rules_appliers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "catalog/runner_playbook.h"

namespace kestrune::workspace {

namespace {

constexpr std::string_view SAVE_FAILED_TITLE = "保存失败";
constexpr std::string_view SAVE_FAILED_PREFIX = "提示词保存失败：";
constexpr std::string_view SAVED_TITLE = "保存成功";
constexpr std::string_view SAVED_MESSAGE = "当前入口的提示词已保存，更新安装后仍会保留。";

// The range from tab to carriage return also covers newline, vertical tab and form feed.
bool tcl_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<long long> tk_integer(std::string_view text) {
  while (!text.empty() && tcl_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && tcl_blank(text.back())) text.remove_suffix(1);
  // The number parsers take a minus sign but no plus sign.
  std::string_view digits = text;
  // The plus is taken off by hand, so a second sign behind it has to be refused here: "+5" gives
  // 5, while "+", "++5" and "+-5" give nullopt.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) return std::nullopt;

  long long whole = 0;
  const char* end = digits.data() + digits.size();
  if (auto [ptr, ec] = std::from_chars(digits.data(), end, whole); ec == std::errc() && ptr == end) return whole;
  // Reached by decimals and exponents ("-3.7" becomes -3, "1e3" becomes 1000) and by whole numbers
  // too long for long long. "12abc" fails both parsers, since neither gets to the end of the text.
  double number = 0;
  if (auto [ptr, ec] = std::from_chars(digits.data(), end, number); ec != std::errc() || ptr != end) return std::nullopt;
  // The floating-point parser also accepts "inf" and "nan", which have no integer value.
  if (!std::isfinite(number)) return std::nullopt;
  constexpr double limit = 9.2e18;  // within long long, far beyond any count a control holds
  // Clamped before the cast, because converting a double outside the range of long long is
  // undefined behaviour.
  return static_cast<long long>(std::trunc(std::clamp(number, -limit, limit)));
}

catalog::TaskPageState read_task_page_state(const ui::VariableStore& vars, const TaskSelection& selection,
                                            std::vector<std::string> prompt_rows) {
  catalog::TaskPageState state;
  state.current_img2img_category = selection.current_img2img_category;
  state.current_playbook_index = selection.current_playbook_index;
  state.current_playbook_name = selection.current_playbook_name;
  // An unreadable control stays nullopt in the snapshot instead of turning into 0, which would
  // mean the custom style.
  state.task_style = tk_integer(vars.get(TASK_STYLE_VAR));
  state.prompt_rows = std::move(prompt_rows);
  state.prompt_count = tk_integer(vars.get(TASK_PROMPT_COUNT_VAR));
  state.builtin_prompt_kind = vars.get(BUILTIN_PROMPT_KIND_VAR);
  return state;
}

TaskRuleNeighbours task_rule_neighbours(const WorkspaceNeighbours& neighbours,
                                        catalog::BuiltinSinglePrompt get_builtin_single_prompt) {
  return {neighbours.validate_template, neighbours.runner_text_prompt_default, std::move(get_builtin_single_prompt)};
}

catalog::TaskStylePrompts prompts_for_task_style(const catalog::TaskPageState& state,
                                                 const catalog::CatalogTables& tables, long long index,
                                                 std::string_view category_key, const TaskRuleNeighbours& neighbours) {
  return catalog::prompts_for_task_style(state, tables, index, category_key, neighbours.validate_template,
                                         neighbours.get_builtin_single_prompt);
}

std::string runner_text_prompt(const catalog::TaskPageState& state, const catalog::CatalogView& catalog,
                               long long index, const TaskRuleNeighbours& neighbours) {
  return catalog::runner_text_prompt(state, catalog, index, neighbours.runner_text_prompt_default);
}

void apply_task_prompt_summary(ui::VariableStore& vars, const catalog::TaskPageState& state,
                               const catalog::CatalogTables& tables) {
  if (!vars.exists(TASK_PROMPT_HINT_VAR)) return;
  const catalog::PromptSummary summary = catalog::update_task_prompt_summary(state, tables);
  if (summary.count_to_write) vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(*summary.count_to_write));
  // Written after the count, whose traces may already have set a hint of their own; the text
  // computed by this call is the one that stays.
  vars.set(TASK_PROMPT_HINT_VAR, summary.hint);
}

catalog::PromptSaveResult apply_save_task_prompts(ui::VariableStore& vars, ui::Dialogs& dialogs,
                                                  const catalog::TaskPageState& state,
                                                  const catalog::CatalogView& catalog,
                                                  std::vector<std::string>& custom_prompt_cache) {
  // The tables pointer is dereferenced without a check, so the view must carry tables.
  catalog::PromptSaveResult result = catalog::save_task_prompts(catalog.paths.saved_prompts_file, state, *catalog.tables);
  switch (result.outcome) {
    case catalog::PromptSaveResult::Outcome::skipped:
      break;
    case catalog::PromptSaveResult::Outcome::failed:
      // The cache takes the texts even when the file could not be written, so they are kept in
      // memory; the status line is left as it was.
      custom_prompt_cache = result.values;
      dialogs.error(std::string(SAVE_FAILED_TITLE), std::string(SAVE_FAILED_PREFIX) + result.text);
      break;
    case catalog::PromptSaveResult::Outcome::saved:
      custom_prompt_cache = result.values;
      vars.set(TASK_STATUS_VAR, result.text);
      dialogs.info(std::string(SAVED_TITLE), std::string(SAVED_MESSAGE));
      break;
  }
  return result;
}

}  // namespace kestrune::workspace
