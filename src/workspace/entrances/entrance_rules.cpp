/*
 * Holds the arithmetic and lookups behind the cards as free functions that touch no widget and
 * keep no state. A layout goes from width to columns to content height, and from that to whether a
 * scrollbar is needed. Pictures are looked up in the catalogue first and end at a path made from
 * the entrance id.
 */
#include "workspace/entrances/entrance_rules.h"

#include <algorithm>

#include "catalog/builtin_tables.h"

namespace kestrune::workspace {

int layout_width(const CardGridRules& rules, std::optional<int> event_width, int current_width) {
  // An event's width is taken as it is, even below the minimum; only a measured width is raised to
  // it.
  if (event_width) return *event_width;
  return std::max(rules.minimum_width, current_width);
}

int grid_columns(const CardGridRules& rules, int width) {
  // Floor division, so a width below the reserve still gives one column.
  const int room = width - rules.reserve;
  // C++ division rounds towards zero, so negative room gets its -1 by hand. With a pitch of 300, a
  // room of 700 fits 2.
  const int fits = room >= 0 ? room / rules.pitch_x() : -1;
  return std::max(1, std::min(rules.max_columns, fits));
}

int grid_content_height(const CardGridRules& rules, int cards, int columns) {
  if (cards <= 0) return 0;
  columns = std::max(1, columns);
  // Rounds up to whole rows: 9 cards in 4 columns give 12 / 4 = 3 rows.
  return (cards + columns - 1) / columns * rules.pitch_y();
}

// An overflow of up to 3 px is tolerated: on a canvas of 600, content of 603 shows no bar and 604
// does.
bool grid_scrollbar_shown(int content_height, int canvas_height) { return content_height > canvas_height + 3; }

// A button number wins over the delta, of which only the sign counts: 120 and 240 both give -3,
// which is upwards.
int page_wheel_units(const WheelTurn& turn) {
  if (turn.num == 4) return -3;
  if (turn.num == 5) return 3;
  const int delta = turn.delta.value_or(0);
  return delta == 0 ? 0 : (delta > 0 ? -3 : 3);
}

EntranceCardColours entrance_card_colours(bool light, bool hover) {
  // The light look ignores hover. The letterbox repeats the resting body colour, 0xf3 being 243,
  // so the two need changing together.
  if (light) return {"#aab0b5", "#f3f3f3", "#20252b", "#6c747d", "#d9e2ea", "#344454", {243, 243, 243, 255}};
  return {hover ? "#5b5b5b" : "#414141", hover ? "#353535" : "#2b2b2b", "#f4f6f8", "#b9c1ca", "#314155", "#ffffff",
          {43, 43, 43, 255}};
}

PlaybookCardColours playbook_card_colours(bool light, bool hover) {
  if (light) return {hover ? "#9eb3c5" : "#cbd2d9", hover ? "#ffffff" : "#f5f5f5", "#20252b", {245, 245, 245, 255}};
  return {hover ? "#5b6672" : "#414141", hover ? "#353535" : "#292929", "#f4f6f8", {41, 41, 41, 255}};
}

namespace {
std::string own_thumbnail(const std::string& entrance_id) { return "img2img_thumbs/" + entrance_id + ".png"; }
}  // namespace

std::string entrance_picture(const catalog::CatalogTables& tables, const std::string& entrance_id) {
  const auto it = tables.catalog_category_images.find(entrance_id);
  // An empty entry counts as missing.
  if (it != tables.catalog_category_images.end() && !it->second.empty()) return it->second;
  return own_thumbnail(entrance_id);
}

std::string playbook_picture(const catalog::CatalogTables& tables, const std::string& entrance_id,
                             const std::string& name) {
  const auto it = tables.catalog_playbook_images.find({entrance_id, name});
  if (it != tables.catalog_playbook_images.end() && !it->second.empty()) return it->second;
  // The built-in art goes by name alone, so it serves that playbook under every entrance without a
  // picture of its own.
  const auto& art = catalog::playbook_art_overrides();
  if (const auto own = art.find(name); own != art.end()) return own->second;
  return own_thumbnail(entrance_id);
}

std::vector<std::string> playbook_list(const catalog::CatalogTables& tables, const std::string& entrance_title) {
  // The custom title always comes first, so the list is never empty, even for an unknown entrance.
  std::vector<std::string> names{catalog::custom_playbook_title(tables, entrance_title)};
  if (const auto it = tables.img2img_playbooks.find(entrance_title); it != tables.img2img_playbooks.end())
    names.insert(names.end(), it->second.begin(), it->second.end());
  return names;
}

size_t entrance_row_after_reload(const catalog::CatalogTables& now, const std::string& entrance_id) {
  for (size_t i = 0; i < now.img2img_methods.size(); ++i)
    if (now.img2img_methods[i].id == entrance_id) return i;
  // Also the answer for an empty table, where row 0 does not exist.
  return 0;
}

}  // namespace kestrune::workspace
