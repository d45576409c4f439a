#pragma once
// What the task page's rules read: the page's selection and prompt rows as
// plain values, and one consistent view of the entrance catalogue. The rules
// over them keep no state; the workspace takes a fresh snapshot for each
// operation, so a catalogue reload or a changed control is seen at once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_paths.h"
#include "catalog/catalog_tables.h"

namespace kestrune::catalog {

class CatalogDocumentCache;
class EntryCatalog;

// One style of the opened playbook: name, picture (none or empty: the
// entrance's own thumbnail), built-in prompt (empty for a custom style).
using TaskStyleDefinition = StyleRow;

struct TaskPageState {
  // Index of the current entrance in the entrance table.
  long long current_img2img_category = 0;
  // Position of the playbook on its entrance's page; 0 is the custom playbook.
  long long current_playbook_index = 0;
  std::string current_playbook_name;
  // The selected style's index; nullopt when the control holds no integer.
  std::optional<long long> task_style = 0;
  // The prompt rows' texts as the rows hold them, in row order.
  std::vector<std::string> prompt_rows;
  // The prompt count control; nullopt when it holds no integer.
  std::optional<long long> prompt_count = 1;
  // The main window's built-in prompt kind.
  std::string builtin_prompt_kind;
};

// The catalogue as one operation sees it: the tables of one load, the copy
// they came from, and the folders its pictures are found in.
struct CatalogView {
  std::shared_ptr<const CatalogTables> tables;
  fs::path catalog_file;
  CatalogPaths paths;
  // Where the copy's parsed document is kept between calls; none: read it at
  // every call.
  std::shared_ptr<CatalogDocumentCache> documents;

  // A picture named by the catalogue, confined to the picture folders (the
  // empty path when the name leads out of them).
  fs::path asset_path(std::string_view relative) const;
};

// One snapshot of a running catalogue, with the catalogue's document cache.
CatalogView catalog_view(const EntryCatalog& catalog);

inline constexpr std::string_view DETAIL_PAGE_ID = "detail_page";
inline constexpr std::string_view SMART_MOCKUP_ID = "smart_mockup";
inline constexpr std::string_view CUSTOM_IMG2IMG_ID = "custom_img2img";
// The built-in prompt kind under which one-click entrances send one prompt.
inline constexpr std::string_view AMAZON_A_PLUS_KIND = "Amazon A+ 提示词";

// The one-click entrances, whose built-in styles carry their own prompts.
bool is_one_click_entrance(std::string_view category_key);

// The entrance row at current_img2img_category. Throws kestrune::Error when
// the index lies outside the entrance table.
const EntranceRow& current_entrance(const TaskPageState& state, const CatalogTables& tables);
// The same, or nullptr.
const EntranceRow* find_current_entrance(const TaskPageState& state, const CatalogTables& tables);

// The selected style's index; throws kestrune::Error when the control holds
// no integer.
long long selected_style(const TaskPageState& state);

// Every prompt row trimmed, empty rows kept, in row order.
std::vector<std::string> task_custom_prompt_values(const TaskPageState& state);
// The same without the empty rows.
std::vector<std::string> task_custom_prompts(const TaskPageState& state);
// How many rows task_custom_prompts() would give.
size_t count_custom_prompts(const TaskPageState& state);

}  // namespace kestrune::catalog
