#pragma once
// The entrance and playbook pages' rules as plain functions: how many card
// columns a width takes, how tall the laid-out cards are, when the
// scrollbar shows, which picture a card shows, the playbook list of an
// entrance, the card colours and where a fill lands after a reload. No Tk.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_tables.h"
#include "workspace/shell/shell_rules.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {

// A page of fixed-size cards laid out in columns.
struct CardGridRules {
  int card_width = 0;
  int card_height = 0;
  int padding = 0;         // grid padding on every side of a card
  int reserve = 0;         // taken off the width before dividing by the pitch
  int max_columns = 1;
  int minimum_width = 0;   // the width assumed at least when no size event is given
  int pitch_x() const { return card_width + 2 * padding; }
  int pitch_y() const { return card_height + 2 * padding; }
};

inline constexpr CardGridRules ENTRANCE_GRID{300, 122, 5, 8, 7, 320};
inline constexpr CardGridRules PLAYBOOK_GRID{290, 326, 6, 8, 7, 330};

// The width a layout works with: the size event's width when there is one,
// else the larger of the rules' minimum and the widget's current width.
int layout_width(const CardGridRules& rules, std::optional<int> event_width, int current_width);
// Columns for `width`: (width - reserve) / pitch, kept within 1 and the
// rules' maximum.
int grid_columns(const CardGridRules& rules, int width);
// Height of `cards` cards in `columns` columns (whole rows of the pitch).
int grid_content_height(const CardGridRules& rules, int cards, int columns);
// A layout shows the scrollbar only when the content overflows the canvas
// by more than 3 px.
bool grid_scrollbar_shown(int content_height, int canvas_height);

// Units the playbook page scrolls for one wheel event: button 4 -3, button
// 5 +3, else -3 for a positive delta, +3 for a negative one and 0 (no
// scroll) for none.
int page_wheel_units(const WheelTurn& turn);

// ---- card looks ----
struct EntranceCardColours {
  std::string border, body, title, subtitle, badge, arrow;
  Rgba letterbox;
};
EntranceCardColours entrance_card_colours(bool light, bool hover);
struct PlaybookCardColours {
  std::string border, body, name;
  Rgba letterbox;
};
PlaybookCardColours playbook_card_colours(bool light, bool hover);

inline constexpr int ENTRANCE_PICTURE_SIDE = 100;
inline constexpr int PLAYBOOK_PICTURE_SIDE = 262;

// The catalogue-relative picture of an entrance card: the catalogue's
// entry when present and not empty, else the entrance's own thumbnail.
std::string entrance_picture(const catalog::CatalogTables& tables, const std::string& entrance_id);
// The picture of a playbook card: the catalogue's entry for (entrance,
// name) when not empty, else the name's built-in art, else the entrance's
// own thumbnail.
std::string playbook_picture(const catalog::CatalogTables& tables, const std::string& entrance_id,
                             const std::string& name);

// ---- playbook page ----
// The cards of an entrance's playbook page: its custom playbook first, then
// its playbooks in catalogue order.
std::vector<std::string> playbook_list(const catalog::CatalogTables& tables, const std::string& entrance_title);
// The row a fill shows after a reload: the first row of `now` with
// `entrance_id`, else row 0.
size_t entrance_row_after_reload(const catalog::CatalogTables& now, const std::string& entrance_id);

}  // namespace kestrune::workspace
