#pragma once
// The saved prompt lists of the custom style: one JSON object in
// "saved_custom_prompts.json" in the per-user entrance folder
// (CatalogPaths::saved_prompts_file), so that the lists survive client
// updates. A member per entrance and playbook, and for
// the one-click and custom-name entrances per style too, keyed
// "<entrance id>::<playbook name>::<style name or nothing>"; its value is the
// array of the page's row texts.
#include <string>
#include <vector>

#include "catalog/task_page_state.h"
#include "core/json_text.h"

namespace kestrune::catalog {

// The store key of the current page. Throws kestrune::Error when the entrance
// index lies outside the entrance table, or when the key needs the selected
// style and the control holds no integer.
std::string task_prompt_store_key(const TaskPageState& state, const CatalogTables& tables);

// The whole store as read now: the file's JSON object, member order kept (a
// leading byte-order mark and LF line breaks accepted); an empty object when
// the file is missing, unreadable, not UTF-8, not JSON or holds another value.
// Never throws, writes nothing.
ojson load_prompt_store(const fs::path& file);

// The list saved for the current page, each element as text (a string as
// itself, any other value as its JSON text); empty when none is saved or the
// saved value is not an array.
std::vector<std::string> saved_prompts_for_current(const fs::path& file, const TaskPageState& state,
                                                   const CatalogTables& tables);

struct PromptSaveResult {
  enum class Outcome { skipped, saved, failed };
  Outcome outcome = Outcome::skipped;
  // The rows' texts as saved; the page keeps them in memory whether or not
  // the file could be written. Empty when skipped.
  std::vector<std::string> values;
  // Saved: the status line. Failed: the failure's text.
  std::string text;
};

inline constexpr std::string_view PROMPTS_SAVED_STATUS = "提示词已保存";

// Saves the rows of the current page under its key while the custom style is
// selected (skipped otherwise). The other members are written back as read;
// the file is replaced whole through a temporary sibling, so an interrupted
// save leaves the previous store. A file that is no JSON object is first
// moved aside, never overwritten; a file without write permission, or one
// that cannot be read, fails the save and stays as it is. Throws
// kestrune::Error only for a state the key cannot be built from.
PromptSaveResult save_task_prompts(const fs::path& file, const TaskPageState& state, const CatalogTables& tables);

}  // namespace kestrune::catalog
