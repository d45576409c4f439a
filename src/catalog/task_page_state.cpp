/*
 * Answers the basic questions about a task page that the other prompt rules build on: which
 * entrance is open, which style is selected and what the prompt rows hold. The functions work on
 * the state and tables passed in and change neither. Lookups that cannot go on without a valid
 * index throw, and find_current_entrance offers the same entrance lookup without throwing.
 */
#include "catalog/task_page_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalog/entry_catalog.h"
#include "core/error.h"
#include "core/text.h"

namespace kestrune::catalog {

fs::path CatalogView::asset_path(std::string_view relative) const {
  return catalog::asset_path(paths, catalog_file, relative);
}

CatalogView catalog_view(const EntryCatalog& catalog) {
  // Tables and file path are taken from one snapshot, since two snapshots around a reload could
  // pair new tables with the old file.
  const auto state = catalog.snapshot();
  return {state->tables, state->catalog_file, catalog.paths(), catalog.documents()};
}

bool is_one_click_entrance(std::string_view category_key) {
  return category_key == DETAIL_PAGE_ID || category_key == SMART_MOCKUP_ID;
}

// The pointer leads into the tables, so it must not outlive them. An empty table gives nullptr for
// every index.
const EntranceRow* find_current_entrance(const TaskPageState& state, const CatalogTables& tables) {
  const long long index = state.current_img2img_category;
  if (index < 0 || static_cast<unsigned long long>(index) >= tables.img2img_methods.size()) return nullptr;
  return &tables.img2img_methods[static_cast<size_t>(index)];
}

const EntranceRow& current_entrance(const TaskPageState& state, const CatalogTables& tables) {
  if (const EntranceRow* row = find_current_entrance(state, tables)) return *row;
  throw Error(fmt::format("当前入口已不在入口列表中（第 {} 项）。", state.current_img2img_category));
}

long long selected_style(const TaskPageState& state) {
  if (!state.task_style) throw Error("当前风格序号不是整数。");
  return *state.task_style;
}

std::vector<std::string> task_custom_prompt_values(const TaskPageState& state) {
  std::vector<std::string> values;
  values.reserve(state.prompt_rows.size());
  // Blank rows become empty strings instead of being dropped, so element 2 still belongs to row 2
  // when row 1 is blank.
  for (const std::string& row : state.prompt_rows) values.push_back(text::strip(row));
  return values;
}

std::vector<std::string> task_custom_prompts(const TaskPageState& state) {
  std::vector<std::string> values;
  values.reserve(state.prompt_rows.size());
  for (const std::string& row : state.prompt_rows) {
    std::string value = text::strip(row);
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

// Counts without building trimmed copies. Its blank test has to agree with the one in
// task_custom_prompts, or the page would announce a different number of rows than a run accepts.
size_t count_custom_prompts(const TaskPageState& state) {
  return static_cast<size_t>(std::count_if(state.prompt_rows.begin(), state.prompt_rows.end(),
                                           [](const std::string& row) { return !text::is_blank(row); }));
}

}  // namespace kestrune::catalog
