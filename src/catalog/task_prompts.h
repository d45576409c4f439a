#pragma once
// Which prompts a run of the task page sends for a chosen style, and the
// one-line summary under the prompt rows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"

namespace kestrune::catalog {

// The custom-name batch's name template check: returns the trimmed template
// or throws kestrune::Error with the sentence for the user. Needed for the
// custom-name entrances: without it their prompts are refused.
using TemplateCheck = std::function<std::string(std::string_view name_template)>;
// The main window's first built-in A+ prompt for a style name; may be empty
// when the window offers none.
using BuiltinSinglePrompt = std::function<std::string(std::string_view framework)>;

struct TaskStylePrompts {
  TaskStyleDefinition style;
  bool custom = false;  // the prompts are the user's own prompt rows
  std::vector<std::string> prompts;
};

// Whether the style at `index` of the opened playbook sends the prompt rows:
// the custom playbook's style and every playbook's first style, except, in a
// custom-name entrance, a first style of a preset playbook to which the
// catalogue gives prompts of its own.
bool style_takes_prompt_rows(const TaskPageState& state, const CatalogTables& tables, long long index);

// The prompts of the style at `index` for a run, in use order. Refusals are
// kestrune::Error carrying the sentence the launch shows; an index outside
// the style list or an entrance index outside the entrance table is a
// kestrune::Error too.
TaskStylePrompts prompts_for_task_style(const TaskPageState& state, const CatalogTables& tables, long long index,
                                        std::string_view category_key, const TemplateCheck& validate_template,
                                        const BuiltinSinglePrompt& get_builtin_single_prompt);

struct PromptSummary {
  std::string hint;                       // the summary line
  std::optional<long long> count_to_write;  // the prompt count to set, when it must change
};

// The summary for the page as it stands; in custom mode it also keeps the
// prompt count at the number of prompts a run will use. Throws
// kestrune::Error when the entrance index lies outside the entrance table or
// a built-in playbook's selected style cannot be read.
PromptSummary update_task_prompt_summary(const TaskPageState& state, const CatalogTables& tables);

}  // namespace kestrune::catalog
