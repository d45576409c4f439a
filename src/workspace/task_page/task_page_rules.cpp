/*
 * Answers the task page's questions from plain arguments, without touching a widget or keeping
 * anything between calls. A wheel event becomes a signed step, and that step's sign then decides
 * whether the snap to the top may apply.
 */
#include "workspace/task_page/task_page_rules.h"

#include <algorithm>
#include <cstdlib>

#include "workspace/entrances/entrance_rules.h"

namespace kestrune::workspace {

int task_wheel_step(const WheelTurn& turn) {
  if (turn.num == 4) return -3;
  if (turn.num == 5) return 3;
  const int delta = turn.delta.value_or(0);
  if (delta == 0) return 0;
  // Whole notches, cut towards zero; a part of a notch still moves one unit.
  const int notches = std::abs(delta / 120);
  // Delta 30 holds no whole notch and still gives -1, -300 gives 2, and 600 is cut from five
  // notches to -3.
  const int magnitude = std::clamp(notches == 0 ? 1 : notches, 1, 3);
  return delta > 0 ? -magnitude : magnitude;
}

bool task_view_snaps_to_top(int step, double first) { return step < 0 && first <= TASK_TOP_SNAP; }

// The region is at least as large as the canvas on both axes: an 800 x 600 canvas with a 780 x 900
// form gives 800 x 900.
TaskScrollLayout task_scroll_layout(int canvas_width, int canvas_height, int content_width, int content_height) {
  return {std::max(canvas_width, content_width), std::max(canvas_height, content_height),
          grid_scrollbar_shown(content_height, canvas_height)};
}

// A card at x 10 with width 100 takes 10 to 109, and 110 is already outside.
bool pointer_over_card(std::optional<int> x, std::optional<int> y, const std::optional<ScreenRect>& card) {
  if (!x || !y || !card) return false;
  return card->x <= *x && *x < card->x + card->width && card->y <= *y && *y < card->y + card->height;
}

FolderCardPalette folder_card_palette(bool light, bool hover) {
  FolderCardPalette p;
  p.title = "#d96f3f";
  p.button_normal = "#1473e6";
  p.button_active = "#0d66d0";
  p.button_text = "#ffffff";
  if (light) {
    p.canvas = "#ececec";
    p.fill = hover ? "#ffffff" : "#f7f7f7";
    p.border = hover ? "#8fa4b7" : "#b7bec5";
    p.hint = "#68717a";
    p.field_fill = "#ffffff";
    p.field_border = "#c8cfd6";
    p.field_text = "#20252b";
    p.field_insert = "#20252b";
  } else {
    p.canvas = "#1b1b1b";
    p.fill = hover ? "#353535" : "#292929";
    p.border = hover ? "#5b6672" : "#414141";
    p.hint = "#929aa3";
    p.field_fill = "#1d1d1d";
    p.field_border = "#4a4a4a";
    p.field_text = "#f4f6f8";
    p.field_insert = "#ffffff";
  }
  return p;
}

PromptRowLook prompt_row_look(bool light) {
  // The values are matched by position: panel, fill, border, number, text, insert.
  if (light) return {"#ffffff", "#ffffff", "#c6ced7", "#20252b", "#20252b", "#20252b"};
  return {"#292929", "#232323", "#414141", "#ffffff", "#f2f2f2", "#ffffff"};
}

std::string prompt_row_number(size_t index) {
  std::string n = std::to_string(index + 1);
  return n.size() < 2 ? "0" + n : n;
}

}  // namespace kestrune::workspace
