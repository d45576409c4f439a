#pragma once
// The geometry rules of the borderless main window, free of Tk: which edge
// band a pointer is on, the window a resize drag gives, the resize cursors
// and Tk's geometry texts.
#include <optional>
#include <string>
#include <string_view>

#include "ui/native_window.h"

namespace kestrune::chrome {

// Pixels from a window side within which the pointer is on that side's band.
inline constexpr int RESIZE_BAND = 6;
// A resize by the edges never makes the window smaller than this, unless the
// work area itself is smaller.
inline constexpr int RESIZE_MIN_WIDTH = 1180;
inline constexpr int RESIZE_MIN_HEIGHT = 820;

struct WindowBox {
  int x = 0;  // screen position of the top-left corner
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowBox&) const = default;
};

// The edge code ("", "n", "s", "w", "e", "nw", "ne", "sw", "se") of a pointer
// at a screen position over `window`; always "" while maximised. The bands
// are inclusive: rows and columns 0..6 at the top and left, the last six at
// the bottom and right.
std::string resize_edge_at(int x_root, int y_root, const WindowBox& window, bool maximized);

// The pointer and the window at the press that began a resize.
struct ResizeStart {
  int pointer_x = 0;
  int pointer_y = 0;
  WindowBox window;
};

// The window after the pointer moved to (x_root, y_root) during a resize of
// `edge`: the named sides follow the pointer's travel since the press, never
// below the minimum, and the opposite sides stay put.
WindowBox perform_window_resize(const ResizeStart& start, std::string_view edge, int x_root, int y_root,
                                int min_width = RESIZE_MIN_WIDTH, int min_height = RESIZE_MIN_HEIGHT);

// The resize minimum kept within the space the window can take.
struct MinimumSize {
  int width = RESIZE_MIN_WIDTH;
  int height = RESIZE_MIN_HEIGHT;
};
MinimumSize clamped_resize_minimum(int space_width, int space_height);

// The X11 cursor over the band of `edge`; "" for no edge; "arrow" for a code
// that is no edge.
std::string resize_cursor(std::string_view edge);

// The window manager's resize direction for an edge code; nullopt for "" or a
// code that is no edge.
std::optional<ui::MoveResize> moveresize_direction(std::string_view edge);

// Tk geometry texts: "WxH+X+Y" and "+X+Y", negative positions as "+-40".
std::string geometry_text(const WindowBox& box);
std::string position_text(int x, int y);

}  // namespace kestrune::chrome
