/*
 * Builds page states and catalogue tables in memory for the rule tests. A page stores its entrance
 * as a row index, so use it with the tables it was made from.
 */
#include "task_page_fixture.h"

namespace kestrune::catalog::testing {

long long entrance_index(const CatalogTables& tables, const std::string& id) {
  for (size_t i = 0; i < tables.img2img_methods.size(); ++i)
    if (tables.img2img_methods[i].id == id) return static_cast<long long>(i);
  return -1;
}

// An unknown id passes through as index -1, and the playbook position and name are not checked
// against the tables.
TaskPageState page(const CatalogTables& tables, const std::string& id, long long position,
                   const std::string& playbook, std::optional<long long> style) {
  TaskPageState state;
  state.current_img2img_category = entrance_index(tables, id);
  state.current_playbook_index = position;
  state.current_playbook_name = playbook;
  state.task_style = style;
  return state;
}

// The tables are taken by value, so the caller's set stays unchanged.
CatalogTables with_entrance(CatalogTables tables, const std::string& title, const std::string& id) {
  tables.img2img_methods.push_back({title, "", id});
  return tables;
}

std::vector<StyleRow> styles(const std::vector<std::string>& names, const std::vector<std::string>& prompts) {
  std::vector<StyleRow> out;
  for (size_t i = 0; i < names.size(); ++i) out.push_back({names[i], std::nullopt, i < prompts.size() ? prompts[i] : ""});
  return out;
}

}  // namespace kestrune::catalog::testing
