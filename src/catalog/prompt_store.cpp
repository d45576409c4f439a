/*
 * Keeps the task page's prompt rows on disk, as one JSON object with a member per page. Saving and
 * looking up build the member's key with the same function, so a list is found again only under
 * the same entrance, playbook and, where it counts, style name. A save reads the store afresh,
 * replaces one member and writes the whole object back. Lookups treat an unusable file as an empty
 * store, while a save stops or moves the file aside, because writing over it would lose the other
 * pages' lists.
 */
#include "catalog/prompt_store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalog/catalog_document.h"
#include "catalog/task_styles.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "core/state_file_read.h"
#include "platform/platform_error.h"

namespace kestrune::catalog {

namespace {

[[noreturn]] void refuse(const char* what, const fs::path& file, int err) {
  ErrorOptions options;
  if (err == EACCES || err == EPERM || err == EROFS) options.kinds = kinds_of(Kind::permission_denied);
  throw Error(fmt::format("{}：{}（{}）", what, file.string(), platform::os_error_text(err)), std::move(options));
}

// The store that a save starts from. A file that holds lists this save
// cannot see (unreadable, or no regular file) or may not replace fails the
// save; a file that reads but is no JSON object is moved aside first.
ojson store_to_update(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a missing file may start an empty store. After any other failure lists may still exist,
    // and starting empty would replace them.
    if (errno == ENOENT) return ojson::object();
    refuse("无法读取已保存的提示词", file, errno);
  }
  if (!S_ISREG(st.st_mode)) refuse("无法替换已保存的提示词", file, EISDIR);
  // Replacing a file through a sibling needs write permission on the folder, not on the file, so a
  // read-only store would be replaced without this test.
  if (!file_is_writable(file)) refuse("无法替换已保存的提示词", file, EACCES);
  const auto bytes = read_file_bytes(file);
  if (!bytes) refuse("无法读取已保存的提示词", file, EACCES);
  if (auto store = parse_object_document(*bytes)) return std::move(*store);
  move_aside_bad_file(file);
  return ojson::object();
}

}  // namespace

std::string task_prompt_store_key(const TaskPageState& state, const CatalogTables& tables) {
  const EntranceRow& entrance = current_entrance(state, tables);
  std::string style;
  if (is_one_click_entrance(entrance.id) || is_custom_name_batch(state, tables)) {
    const auto styles = task_style_definitions(state, tables);
    if (!styles.empty()) {
      // An index outside the list is pulled to its nearest end: with three styles, 7 becomes 2 and
      // -1 becomes 0.
      const long long last = static_cast<long long>(styles.size()) - 1;
      style = styles[static_cast<size_t>(std::clamp(selected_style(state), 0LL, last))].name;
    }
  }
  return entrance.id + "::" + state.current_playbook_name + "::" + style;
}

ojson load_prompt_store(const fs::path& file) { return read_catalog_document(file).value_or(ojson::object()); }

std::vector<std::string> saved_prompts_for_current(const fs::path& file, const TaskPageState& state,
                                                   const CatalogTables& tables) {
  const ojson store = load_prompt_store(file);
  const auto found = store.find(task_prompt_store_key(state, tables));
  if (found == store.end() || !found->is_array()) return {};
  std::vector<std::string> prompts;
  for (const ojson& element : *found) {
    if (element.is_string()) {
      prompts.push_back(element.get<std::string>());
    } else {
      JsonStyle style;
      style.ensure_ascii = false;
      prompts.push_back(dumps(element, style));
    }
  }
  return prompts;
}

PromptSaveResult save_task_prompts(const fs::path& file, const TaskPageState& state, const CatalogTables& tables) {
  PromptSaveResult result;
  // This and the key stay outside the try block, so an unreadable page state reaches the caller as
  // an exception, while file errors become a failed result that still carries the rows.
  if (selected_style(state) != 0) return result;
  result.values = task_custom_prompt_values(state);
  const std::string key = task_prompt_store_key(state, tables);
  try {
    ojson store = store_to_update(file);
    store[key] = result.values;
    atomic_write_json(file, store, JsonFileForm::readable);
  } catch (const Error& e) {
    result.outcome = PromptSaveResult::Outcome::failed;
    result.text = e.message();
    return result;
  }
  result.outcome = PromptSaveResult::Outcome::saved;
  result.text = PROMPTS_SAVED_STATUS;
  return result;
}

}  // namespace kestrune::catalog
