#pragma once
// The workspace shell's rules as plain functions: the editor column's
// minimum, the home card grid, the card and slogan picture boxes, the wheel's
// units and who keeps it, the widget tree walk, where a home card leads and
// the header's two flags. No Tk involved.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/catalog_tables.h"
#include "imaging/fit_box.h"

namespace kestrune::workspace {

// ---- editor page ----
// Minimum width of the editor's settings column: 60 % of the editor's width
// (cut to a whole number), kept within 540 and 900.
int editor_column_minimum(int editor_width);

// ---- home page ----
inline constexpr int CARD_WIDTH = 380;
inline constexpr int CARD_HEIGHT = 155;
inline constexpr int CARD_PITCH = 390;
inline constexpr int HOME_MAX_COLUMNS = 6;
// Cards in a row for a home page `home_width` wide (any width, unmapped 0 or
// 1 included): 1 to 6.
int home_columns(int home_width);
// Where card `index` stands among `columns` columns.
struct GridCell {
  int row = 0;
  int column = 0;
  bool operator==(const GridCell&) const = default;
};
GridCell card_cell(int index, int columns);

// A picture's size after the light look's trim: one pixel off every side
// when wider and taller than 2 px; whole in the dark look.
PixelSize trimmed_size(int width, int height, bool light);
// The box a card's picture is fitted into on a canvas measured `width` x
// `height` (each raised to 10 first): 4 px less each way, at least 1.
PixelSize card_picture_box(int canvas_width, int canvas_height);
// The size a `width` x `height` picture shows at on that canvas.
PixelSize card_picture_size(int width, int height, int canvas_width, int canvas_height, bool light);
// The sidebar slogan's box.
inline constexpr PixelSize SLOGAN_BOX{148, 170};

// ---- wheel ----
// The wheel as an event gives it: X11 button 4 or 5, or a signed delta;
// either may be absent.
struct WheelTurn {
  std::optional<int> num;
  std::optional<int> delta;
};
// Canvas units the router scrolls for one event: button 4 -3, button 5 +3,
// else -3 for a positive delta and +3 for anything else (delta 0 included).
int wheel_units(const WheelTurn& turn);
// Whether the wheel turns down: button 5 or a negative delta.
bool wheel_down(const WheelTurn& turn);
// Whether a text box whose view is (first, last) after its own move keeps
// the wheel: its text does not fit and it can still move that way.
bool text_keeps_wheel(double first, double last, bool down);
// An event field as Tk substitutes it ("??" when the event has none).
std::optional<int> event_int(std::string_view field);

// The widget tree as far as the walk reads it.
struct WidgetTree {
  std::function<std::string(const std::string& widget)> parent;  // "" above the root
  std::function<bool(const std::string& widget)> is_toplevel;
};
// True when `ancestor` is `widget` or one of its masters. The walk stops at
// any toplevel other than `ancestor`: a combobox's list or a pop-up window
// lies in no page, whatever its path.
bool widget_inside(const std::string& widget, const std::string& ancestor, const WidgetTree& tree);

// ---- home cards ----
// The main window's prompt sources and built-in modes a card may set.
inline constexpr std::string_view PROMPT_MANUAL = "手动10条提示词";
inline constexpr std::string_view PROMPT_ONE_CLICK = "一键出图";
inline constexpr std::string_view PROMPT_REFERENCE = "参考图出图";
inline constexpr std::string_view BUILTIN_STANDARD = "标准商品模式";
inline constexpr std::string_view BUILTIN_PRINT = "印花图模式";
// The click the header's mode switch reads for work mode `mode` (0 to 3).
int mode_switch_click(int mode);

namespace route {
struct Nothing {};  // no row at that index
struct WorkMode {   // a page target: the header's mode switch takes over
  int click_x = 0;
};
struct Collector {};
struct Playbooks {  // the playbook page of entrance `entrance`
  size_t entrance = 0;
};
struct EditorRefused {};  // a run is active: editor shown, nothing else changes
struct Editor {
  std::string title;
  std::string prompt_source;
  std::optional<std::string> builtin_mode;
};
}  // namespace route
using CardRoute =
    std::variant<route::Nothing, route::WorkMode, route::Collector, route::Playbooks, route::EditorRefused, route::Editor>;

// Where a click on home card `index` leads with these tables.
CardRoute card_route(const catalog::CatalogTables& tables, size_t index, bool worker_alive);

// ---- header flags ----
// The header's mode switch marks 其他 while `other_active`, else 首页 while
// `home_active`, else the work mode.
struct HeaderFlags {
  bool home_active = true;
  bool other_active = false;
  bool operator==(const HeaderFlags&) const = default;
};
enum class HeaderStep {
  home_shown,          // show_home
  other_page_shown,    // the editor, title writer, batch tool, collector, works and entrance pages
  current_task_shown,  // show_current_task
  nav_current_task,    // the sidebar's 返回当前任务, after its action
  nav_other,           // any other sidebar entry, after its action
};
HeaderFlags next_header_flags(HeaderFlags flags, HeaderStep step);

}  // namespace kestrune::workspace
