#pragma once
// The styles of the opened playbook and the questions the task page asks of
// the current selection from the catalogue tables: which entrances run a
// custom-name batch or the hot-element redraw, and which styles send a fixed
// reference picture.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"

namespace kestrune::catalog {

// The ordered styles of the current entrance and playbook, never empty:
// the catalogue's styles where it defines the playbook's, else the built-in
// ones; element 0 is the custom style in the built-in lists. Throws
// kestrune::Error when the entrance index lies outside the entrance table.
std::vector<TaskStyleDefinition> task_style_definitions(const TaskPageState& state, const CatalogTables& tables);

// Whether the entrance title, playbook name and selected style name, joined
// and without spaces, name the hot-element redraw. Never fails: a part that
// cannot be read is left out.
bool is_hot_element_redraw(const TaskPageState& state, const CatalogTables& tables);

// The extract-and-rename batch; the custom-name order batch of either kind.
// Both throw kestrune::Error when the entrance index lies outside the table.
bool is_extract_name_batch(const TaskPageState& state, const CatalogTables& tables);
bool is_custom_name_batch(const TaskPageState& state, const CatalogTables& tables);

// The reference picture that the style at `index` sends with its prompt, or
// the empty text. Pictures are found only inside the catalogue's picture
// folders. Throws kestrune::Error for an index outside the style list.
std::string task_style_reference(const TaskPageState& state, const CatalogView& catalog, long long index,
                                 std::string_view category_key, bool custom_prompt_entry);

}  // namespace kestrune::catalog
