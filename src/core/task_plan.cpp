/*
 * Expands product groups and prompts into a flat list of task records, group by group, with both
 * modes sharing the `add` lambda, which joins the values computed once per group with one chosen
 * prompt.
 */
#include "core/task_plan.h"

#include <algorithm>

#include "core/file_names.h"
#include "core/text.h"

namespace kestrune {

std::vector<GenerationTask> build_task_plan(const std::vector<ProductGroup>& groups,
                                            const std::vector<std::string>& prompts, long long max_refs,
                                            std::string_view prompt_mode) {
  std::vector<GenerationTask> tasks;
  if (groups.empty() || prompts.empty()) return tasks;
  const std::string mode = text::strip(prompt_mode.empty() ? PROMPT_MODE_ALL_PROMPTS : prompt_mode);
  const bool sequential = mode == PROMPT_MODE_SEQUENTIAL;
  const size_t group_total = groups.size();
  const size_t prompt_total = prompts.size();
  tasks.reserve(sequential ? group_total : group_total * prompt_total);

  for (size_t g = 0; g < group_total; ++g) {
    const ProductGroup& group = groups[g];
    // A negative `max_refs` is raised to 0 before the cast, which would otherwise turn it into a
    // huge count.
    const size_t ref_count = std::min(group.images.size(), static_cast<size_t>(std::max(0LL, max_refs)));
    ojson refs = ojson::array();
    for (size_t i = 0; i < ref_count; ++i) refs.push_back(group.images[i].string());
    const std::string base_name = safe_name(group.base_stem);

    auto add = [&](size_t p) {
      GenerationTask task = ojson::object();
      task["group_index"] = g + 1;
      task["group_total"] = group_total;
      task["refs"] = refs;
      task["base_name"] = base_name;
      task["prompt_index"] = p + 1;
      task["prompt_total"] = prompt_total;
      task["base_prompt"] = prompts[p];
      tasks.push_back(std::move(task));
    };
    if (sequential) {
      // Prompts wrap round: with 3 prompts, groups 0 to 4 take prompts 0, 1, 2, 0, 1. The early
      // return for empty prompts keeps the divisor above zero.
      add(g % prompt_total);
    } else {
      for (size_t p = 0; p < prompt_total; ++p) add(p);
    }
  }
  return tasks;
}

}  // namespace kestrune
