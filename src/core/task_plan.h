#pragma once
// The initial task list of a batch: one task per product and prompt, or one per
// product with the prompts dealt out in order.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/product_group.h"

namespace kestrune {

// One image to make, as an open key-value record. Planning sets `group_index`,
// `group_total`, `refs` (path texts), `base_name`, `prompt_index`,
// `prompt_total` and `base_prompt`, in that order; later stages add their own
// members (style and workflow fields, `resume_key`, output paths, submission
// state). Members beyond those a snapshot keeps live only in memory.
using GenerationTask = ojson;

inline constexpr std::string_view PROMPT_MODE_ALL_PROMPTS = "每组跑全部提示词";
inline constexpr std::string_view PROMPT_MODE_SEQUENTIAL = "按顺序分配提示词";

// Tasks for `groups` (in discovery order) and `prompts` (numbered from 1).
// `prompt_mode` "按顺序分配提示词" (blanks around it allowed) gives one task per
// group, group g taking prompt ((g - 1) mod n) + 1; any other text gives every
// group every prompt, group by group. Each task carries the first `max_refs`
// photos of its group. Empty groups or prompts give an empty plan.
std::vector<GenerationTask> build_task_plan(const std::vector<ProductGroup>& groups,
                                            const std::vector<std::string>& prompts, long long max_refs,
                                            std::string_view prompt_mode = PROMPT_MODE_ALL_PROMPTS);

}  // namespace kestrune
