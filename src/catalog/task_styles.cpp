/*
 * Builds the style list for the page's current entrance and playbook, and answers from that list
 * and the catalogue tables what the selection means for a run. Catalogue rows come before the
 * built-in seeds. The title check and the reference lookup both take a style by its position in
 * this list, so its order must stay the same as the one the page selects from. Nothing is cached:
 * each call works from the state and tables it is given.
 */
#include "catalog/task_styles.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/error.h"
#include "core/text.h"

namespace kestrune::catalog {

namespace {

constexpr std::string_view HOT_ELEMENT_REDRAW = "爆款元素重绘";
constexpr std::string_view CUSTOM_NAME_BATCH_ID = "custom_name_batch";
constexpr std::string_view EXTRACT_CUSTOM_NAME_ID = "extract_custom_name";
constexpr std::string_view CUSTOM_NAME_BATCH_TITLE = "定制批量改名字";
constexpr std::string_view IRON_ART_CATEGORY_ID = "pattern_remix";
constexpr std::string_view IRON_ART_REFERENCE_END = "/reference.png";

// Only the ordinary space: other white space stays part of the name.
std::string without_spaces(std::string_view s) { return text::replace_all(s, " ", ""); }

}  // namespace

std::vector<TaskStyleDefinition> task_style_definitions(const TaskPageState& state, const CatalogTables& tables) {
  const EntranceRow& entrance = current_entrance(state, tables);
  // An entry that exists but holds no rows counts as undefined, so the built-in styles apply
  // instead of an empty list.
  const auto found = tables.catalog_style_definitions.find({entrance.id, state.current_playbook_name});
  const std::vector<StyleRow>* configured =
      found != tables.catalog_style_definitions.end() && !found->second.empty() ? &found->second : nullptr;

  // The first playbook yields exactly one style, even when the catalogue configures several for
  // it: the front row, or else a custom style with no picture and an empty prompt.
  if (state.current_playbook_index == 0) {
    if (configured) return {configured->front()};
    return {{custom_style_name(state.current_playbook_name), std::nullopt, ""}};
  }
  if (configured) return *configured;
  std::vector<TaskStyleDefinition> styles;
  // The built-in styles are looked up by entrance title, the catalogue's by entrance id, so
  // renaming an entrance can change the built-in result.
  for (StyleSeed& seed : builtin_playbook_styles(entrance.title, state.current_playbook_name))
    styles.push_back({std::move(seed.name), std::move(seed.file), std::move(seed.prompt)});
  return styles;
}

bool is_hot_element_redraw(const TaskPageState& state, const CatalogTables& tables) {
  std::string joined;
  // Uses the find form, whose result may be null, because a bad entrance index must drop the title
  // here and not throw.
  const EntranceRow* entrance = find_current_entrance(state, tables);
  if (entrance) joined += entrance->title;
  joined += state.current_playbook_name;
  // The style list needs a valid entrance; the index needs a readable control.
  if (entrance && state.task_style) {
    const auto styles = task_style_definitions(state, tables);
    if (!styles.empty()) {
      const long long last = static_cast<long long>(styles.size()) - 1;
      // An out-of-range selection is pulled to the nearest style: with three styles, 7 reads
      // element 2 and -1 reads element 0. The emptiness check above keeps the upper bound from
      // falling below zero.
      joined += styles[static_cast<size_t>(std::clamp(*state.task_style, 0LL, last))].name;
    }
  }
  // Spaces go after joining, so the marker may be split between parts: a title ending in "爆款 元素"
  // and a playbook "重绘" match.
  return text::contains(without_spaces(joined), HOT_ELEMENT_REDRAW);
}

bool is_extract_name_batch(const TaskPageState& state, const CatalogTables& tables) {
  const EntranceRow& entrance = current_entrance(state, tables);
  return entrance.id == EXTRACT_CUSTOM_NAME_ID || tables.catalog_extract_name_category_ids.count(entrance.id) > 0;
}

bool is_custom_name_batch(const TaskPageState& state, const CatalogTables& tables) {
  const EntranceRow& entrance = current_entrance(state, tables);
  return entrance.id == CUSTOM_NAME_BATCH_ID || entrance.id == EXTRACT_CUSTOM_NAME_ID ||
         without_spaces(entrance.title) == CUSTOM_NAME_BATCH_TITLE ||
         tables.catalog_custom_name_category_ids.count(entrance.id) > 0;
}

std::string task_style_reference(const TaskPageState& state, const CatalogView& catalog, long long index,
                                 std::string_view category_key, bool custom_prompt_entry) {
  const CatalogTables& tables = *catalog.tables;
  // Custom-name entrances leave before the index is checked, so a bad index gives the empty text
  // there and does not throw.
  if (is_custom_name_batch(state, tables)) return {};
  const auto styles = task_style_definitions(state, tables);
  if (index < 0 || static_cast<unsigned long long>(index) >= styles.size())
    throw Error(fmt::format("风格序号 {} 超出当前玩法的风格列表。", index));
  const TaskStyleDefinition& style = styles[static_cast<size_t>(index)];
  const std::string key(category_key);

  // The switch is keyed by category, playbook and style name together; a missing row means off.
  const auto flag =
      tables.catalog_style_reference_enabled.find({key, state.current_playbook_name, style.name});
  const bool enabled = flag != tables.catalog_style_reference_enabled.end() && flag->second;
  const std::string image = style.image.value_or("");
  const std::string normalized = text::replace_all(image, "\\", "/");
  // An iron-art picture needs no switch, but the category, playbook, folder and file name must all
  // match. The ending includes the slash, so a bare file name never qualifies this way and depends
  // on the switch.
  const bool iron_art = category_key == IRON_ART_CATEGORY_ID && state.current_playbook_name == IRON_ART_PLAYBOOK &&
                        text::starts_with(normalized, IRON_ART_FOLDER) &&
                        text::ends_with(normalized, IRON_ART_REFERENCE_END);

  if (tables.optional_reference_category_keys.count(key) > 0 || image.empty() || custom_prompt_entry ||
      !(enabled || iron_art))
    return {};
  // A bare file name is one of the iron-art pictures.
  const fs::path candidate = text::contains(normalized, "/")
                                 ? catalog.asset_path(image)
                                 : catalog.asset_path(std::string(IRON_ART_FOLDER) + image);
  // With the error code, a path that cannot be examined counts as no picture and does not throw.
  std::error_code ec;
  if (candidate.empty() || !fs::is_regular_file(candidate, ec)) return {};
  return candidate.string();
}

}  // namespace kestrune::catalog
