#pragma once
// The task page's rules as plain functions: how far one wheel event scrolls
// the page and when it snaps to the top, the scroll region and whether the
// scrollbar shows, whether the pointer is over a folder card, and the
// colours of the folder cards and prompt rows. No Tk involved.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/shell/shell_rules.h"

namespace kestrune::workspace {

// ---- wheel ----
// Canvas units the page scrolls for one wheel event: button 4 -3, button 5
// +3; otherwise nothing for a zero (or absent) delta, else one unit per whole
// notch of 120, at least 1 and at most 3, against the delta's sign.
int task_wheel_step(const WheelTurn& turn);
// After an upward scroll, whether a view whose first fraction is `first`
// moves to the very top.
bool task_view_snaps_to_top(int step, double first);
inline constexpr double TASK_TOP_SNAP = 0.002;

// ---- scroll region ----
struct TaskScrollLayout {
  int region_width = 0;
  int region_height = 0;
  bool scrollbar = false;  // shown; hidden means the view goes to the top
  bool operator==(const TaskScrollLayout&) const = default;
};
// The scroll region (0, 0, width, height) for a canvas `canvas_width` x
// `canvas_height` showing a form that asks for `content_width` x
// `content_height`; the scrollbar shows only when the form is more than
// 3 px taller than the canvas.
TaskScrollLayout task_scroll_layout(int canvas_width, int canvas_height, int content_width, int content_height);

// ---- folder cards ----
// A card's screen rectangle.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// Whether the pointer at (x, y) is over the card: its left and top edges
// count, its right and bottom edges (x + width, y + height) do not. An
// unreadable position or rectangle (nullopt) counts as outside.
bool pointer_over_card(std::optional<int> x, std::optional<int> y, const std::optional<ScreenRect>& card);

struct FolderCardPalette {
  std::string canvas;  // around the card
  std::string fill;    // the card, its labels and the field's surroundings
  std::string border;
  std::string title;  // the first label
  std::string hint;   // every other label
  std::string button_normal, button_active, button_text;
  std::string field_fill, field_border, field_text, field_insert;
  bool operator==(const FolderCardPalette&) const = default;
};
FolderCardPalette folder_card_palette(bool light, bool hover);

// ---- prompt rows ----
struct PromptRowLook {
  std::string panel;  // around the row's card
  std::string fill;   // the card, its number and its text
  std::string border;
  std::string number;
  std::string text;
  std::string insert;
  bool operator==(const PromptRowLook&) const = default;
};
PromptRowLook prompt_row_look(bool light);
// A row's number as it shows: at least two digits ("01", "10", "123").
std::string prompt_row_number(size_t index);
inline constexpr size_t TASK_PROMPT_FIXED_ROWS = 10;

// ---- reference card ----
// The usages the reference card offers; the second selects the base-photo
// print transfer and must stay equal to that tool's mode text.
inline constexpr std::array<std::string_view, 2> REFERENCE_USAGES{"普通参考图", "印花套图（底图锁定）"};

}  // namespace kestrune::workspace
