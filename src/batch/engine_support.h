#pragma once
// Reading the members of a task record (or of the settings) the way the run's
// phases and task threads all read them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/json_truth.h"
#include "core/settings_values.h"

namespace kestrune::batch {

// A member's text when it is set, else "".
inline std::string member_text(const ojson& record, std::string_view key) {
  const ojson* v = settings_value(record, key);
  return v ? json_text_or_empty(*v) : std::string();
}

// A member's text as it is written in a line of the log ("None" when absent).
inline std::string member_form(const ojson& record, std::string_view key) {
  const ojson* v = settings_value(record, key);
  return v ? json_text_form(*v) : std::string("None");
}

// Whether a member is present and true.
inline bool member_set(const ojson& record, std::string_view key) {
  const ojson* v = settings_value(record, key);
  return v && json_truthy(*v);
}

// The entries of a list as paths; nothing when it is no list.
inline std::vector<std::filesystem::path> paths_of(const ojson& list) {
  std::vector<std::filesystem::path> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list) out.emplace_back(json_text_form(entry));
  return out;
}

// The paths of a task's list member (its `refs` and the like).
inline std::vector<std::filesystem::path> task_paths(const ojson& task, std::string_view key) {
  const ojson* v = settings_value(task, key);
  return v ? paths_of(*v) : std::vector<std::filesystem::path>{};
}

}  // namespace kestrune::batch
