#pragma once
// A task page selection over a set of catalogue tables, for the rule tests.
#include <optional>
#include <string>
#include <vector>

#include "catalog/task_page_state.h"

namespace kestrune::catalog::testing {

// The row index of the entrance `id` in the tables (-1 when absent).
long long entrance_index(const CatalogTables& tables, const std::string& id);

// The page opened on the entrance `id`, at playbook `position` named `playbook`.
TaskPageState page(const CatalogTables& tables, const std::string& id, long long position,
                   const std::string& playbook, std::optional<long long> style = 0);

// Tables with one more entrance row appended (title, id).
CatalogTables with_entrance(CatalogTables tables, const std::string& title, const std::string& id);

// Style rows without pictures, one per name, prompts as given (empty when
// fewer prompts than names).
std::vector<StyleRow> styles(const std::vector<std::string>& names, const std::vector<std::string>& prompts = {});

}  // namespace kestrune::catalog::testing
