/*
 * Works out which prompts a run sends for a style, and the hint and count the page shows
 * beforehand. A style takes either the rows typed on the page or prompts from the catalogue, with
 * the style's own prompt as a fallback. Custom-name batches branch off early, because they need
 * exactly one prompt that passes a template check. The summary repeats these choices without
 * building the prompts, so a change to the selection rules has to be made in both places.
 */
#include "catalog/task_prompts.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalog/task_styles.h"
#include "core/error.h"
#include "core/text.h"

namespace kestrune::catalog {

namespace {

constexpr std::string_view ONE_CUSTOM_NAME_PROMPT =
    "定制改名需要一条有效提示词：自定义入口请填写；预设入口请由管理端配置。";

// The prompts the catalogue lists for a style, as stored; empty when none.
const std::vector<std::string>& configured_prompts(const CatalogTables& tables, std::string_view category,
                                                   const std::string& playbook, const std::string& style) {
  // Static, because the function returns a reference and the empty list must outlive the call. On
  // a hit the reference leads into the tables.
  static const std::vector<std::string> none;
  const auto found = tables.catalog_style_prompts.find({std::string(category), playbook, style});
  return found != tables.catalog_style_prompts.end() ? found->second : none;
}

// The count must not be negative; requested_count gives at least 1. Asking for 5 of 3 values gives
// all 3.
std::vector<std::string> first(const std::vector<std::string>& values, long long count) {
  const auto n = static_cast<size_t>(std::min<long long>(count, static_cast<long long>(values.size())));
  return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The prompt count a run asks for: at least 1, and 1 when it cannot be read.
long long requested_count(const TaskPageState& state) { return std::max(1LL, state.prompt_count.value_or(1)); }

TaskStylePrompts custom_name_prompts(const TaskPageState& state, const CatalogTables& tables,
                                     TaskStyleDefinition style, long long index, std::string_view category_key,
                                     const TemplateCheck& validate_template) {
  const bool custom = style_takes_prompt_rows(state, tables, index);
  std::vector<std::string> candidates;
  if (custom) {
    candidates = task_custom_prompts(state);
  } else {
    candidates = configured_prompts(tables, category_key, state.current_playbook_name, style.name);
    // The style's own prompt stands in only when the catalogue lists nothing for the style.
    if (candidates.empty() && !text::strip(style.prompt).empty()) candidates.push_back(style.prompt);
  }
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    std::string value = text::strip(candidate);
    if (!value.empty()) kept.push_back(std::move(value));
  }
  // Two usable prompts are refused just like none, so no prompt is dropped silently.
  if (kept.size() != 1) throw Error(std::string(ONE_CUSTOM_NAME_PROMPT));
  // Without the check a template lacking its name token would send every
  // order row with the same text.
  if (!validate_template) throw Error("定制改名的名字模板检查不可用，无法开始。");
  // The text the check returns is what gets sent, not the candidate passed in.
  std::string checked = validate_template(kept.front());
  return {std::move(style), custom, {std::move(checked)}};
}

}  // namespace

// Outside a custom-name batch, the custom playbook and the first style of every playbook take the
// typed rows. In a batch only style 0 can, and in a preset playbook only while the catalogue has
// no usable prompt for it.
bool style_takes_prompt_rows(const TaskPageState& state, const CatalogTables& tables, long long index) {
  if (!is_custom_name_batch(state, tables)) return state.current_playbook_index == 0 || index == 0;
  if (index != 0) return false;
  if (state.current_playbook_index == 0) return true;
  // A preset playbook whose only style is a preset ("原图定制改名字") starts
  // with the prompts the catalogue gives that style.
  const auto styles = task_style_definitions(state, tables);
  // Also keeps front() below from being called on an empty list.
  if (styles.empty()) return true;
  const auto& prompts =
      configured_prompts(tables, current_entrance(state, tables).id, state.current_playbook_name, styles.front().name);
  // Blank entries do not count as configured: a list of two blank texts still leaves the style to
  // the typed rows, and a single filled one makes it a preset.
  return std::none_of(prompts.begin(), prompts.end(), [](const std::string& p) { return !text::is_blank(p); });
}

TaskStylePrompts prompts_for_task_style(const TaskPageState& state, const CatalogTables& tables, long long index,
                                        std::string_view category_key, const TemplateCheck& validate_template,
                                        const BuiltinSinglePrompt& get_builtin_single_prompt) {
  auto styles = task_style_definitions(state, tables);
  if (index < 0 || static_cast<unsigned long long>(index) >= styles.size())
    throw Error(fmt::format("风格序号 {} 超出当前玩法的风格列表。", index));
  // The list is a local copy, so moving the style out of it leaves the tables untouched.
  TaskStyleDefinition style = std::move(styles[static_cast<size_t>(index)]);
  if (is_custom_name_batch(state, tables))
    return custom_name_prompts(state, tables, std::move(style), index, category_key, validate_template);

  const bool one_click = is_one_click_entrance(category_key);
  const bool transfer = tables.catalog_transfer_category_ids.count(std::string(category_key)) > 0;
  const bool a_plus = state.builtin_prompt_kind == AMAZON_A_PLUS_KIND;
  const long long requested = requested_count(state);

  // The same condition as the non-batch case of style_takes_prompt_rows, which the summary relies
  // on; the two must stay equal.
  if (state.current_playbook_index == 0 || index == 0) {
    std::vector<std::string> rows = task_custom_prompts(state);
    // Must come before the resize, which would otherwise pad a short list with empty prompts. With
    // 3 requested, 2 filled rows fail and 5 are cut to the first 3, while a transfer entrance
    // keeps all 5.
    if (static_cast<long long>(rows.size()) < requested)
      throw Error(fmt::format("当前选择生成 {} 条，但只填写了 {} 条有效提示词。", requested, rows.size()));
    if (!transfer) rows.resize(static_cast<size_t>(requested));
    // The count check has already passed, so there is at least one row to keep.
    if (category_key == CUSTOM_IMG2IMG_ID && a_plus) rows.resize(1);
    return {std::move(style), true, std::move(rows)};
  }

  const auto& configured = configured_prompts(tables, category_key, state.current_playbook_name, style.name);
  if (one_click && a_plus) {
    std::string single = text::strip(style.prompt);
    // A single prompt is sought in order: the style's own, the built-in one looked up by style
    // name, then the first the catalogue lists. If all are missing, the list comes back empty and
    // no error is thrown.
    if (single.empty() && get_builtin_single_prompt) single = get_builtin_single_prompt(style.name);
    std::vector<std::string> prompts;
    if (!single.empty()) {
      prompts.push_back(std::move(single));
    } else if (!configured.empty()) {
      prompts.push_back(configured.front());
    }
    return {std::move(style), false, std::move(prompts)};
  }

  // Transfer entrances send every configured prompt whatever count is requested.
  std::vector<std::string> prompts = transfer ? configured : first(configured, requested);
  if (prompts.empty() && !text::strip(style.prompt).empty()) prompts.push_back(style.prompt);
  return {std::move(style), false, std::move(prompts)};
}

PromptSummary update_task_prompt_summary(const TaskPageState& state, const CatalogTables& tables) {
  const EntranceRow& entrance = current_entrance(state, tables);
  const bool a_plus = state.builtin_prompt_kind == AMAZON_A_PLUS_KIND;
  PromptSummary summary;

  if (state.current_playbook_index != 0 && !style_takes_prompt_rows(state, tables, selected_style(state))) {
    const auto styles = task_style_definitions(state, tables);
    const long long last = static_cast<long long>(styles.size()) - 1;
    const TaskStyleDefinition& style = styles[static_cast<size_t>(std::clamp(selected_style(state), 0LL, last))];
    const bool one_click = is_one_click_entrance(entrance.id);
    long long available = static_cast<long long>(
        configured_prompts(tables, entrance.id, state.current_playbook_name, style.name).size());
    // Mirrors the fallback in prompts_for_task_style, where the style's own prompt counts as one
    // when none is configured.
    if (!one_click && available == 0 && !text::strip(style.prompt).empty()) available = 1;
    const long long selected = one_click && a_plus ? 1 : requested_count(state);
    // The hint names the smaller of what is asked for and what exists, but at least 1: 4 asked
    // with 2 available gives 2, and with 0 available gives 1.
    summary.hint =
        fmt::format("内置提示词已隐藏 · 本次使用 {} 条", std::min(selected, std::max(1LL, available)));
    return summary;
  }

  const auto filled = static_cast<long long>(count_custom_prompts(state));
  const long long selected = entrance.id == CUSTOM_IMG2IMG_ID && a_plus ? 1 : std::max(1LL, filled);
  // The selected number is at least 1, so reading a control without an integer as 0 makes it
  // differ and get written. A control that already agrees is left alone.
  if (state.prompt_count.value_or(0) != selected) summary.count_to_write = selected;
  summary.hint = fmt::format("已填写 {} 条 · 本次使用前 {} 条", filled, selected);
  return summary;
}

}  // namespace kestrune::catalog
