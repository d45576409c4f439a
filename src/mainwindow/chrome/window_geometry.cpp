/*
 * Turns pointer positions into edge codes, and edge codes into cursors, window manager directions
 * or new window boxes. No state is kept here: a drag's caller holds the ResizeStart and edge from
 * the press and passes both in again on each motion.
 */
#include "mainwindow/chrome/window_geometry.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrune::chrome {

std::string resize_edge_at(int x_root, int y_root, const WindowBox& window, bool maximized) {
  if (maximized) return {};
  const int x = x_root - window.x;
  const int y = y_root - window.y;
  std::string edge;
  // The top is tested before the bottom, so it wins where a very low window makes the bands
  // overlap. The vertical letter goes in first, giving "nw" and not "wn", as the exact matches
  // below need.
  if (y <= RESIZE_BAND)
    edge += 'n';
  else if (y >= window.height - RESIZE_BAND)
    edge += 's';
  if (x <= RESIZE_BAND)
    edge += 'w';
  else if (x >= window.width - RESIZE_BAND)
    edge += 'e';
  return edge;
}

WindowBox perform_window_resize(const ResizeStart& start, std::string_view edge, int x_root, int y_root,
                                int min_width, int min_height) {
  const WindowBox& w = start.window;
  const int dx = x_root - start.pointer_x;
  const int dy = y_root - start.pointer_y;
  WindowBox out = w;
  auto has = [edge](char c) { return edge.find(c) != std::string_view::npos; };
  if (has('e')) out.width = std::max(min_width, w.width + dx);
  if (has('s')) out.height = std::max(min_height, w.height + dy);
  if (has('w')) {
    out.width = std::max(min_width, w.width - dx);
    // The position comes from the clamped width, which keeps the right side still: x 100, width
    // 1300, minimum 1180 and dx 200 give width 1180 and x 220, so the right side stays at 1400.
    out.x = w.x + (w.width - out.width);
  }
  if (has('n')) {
    out.height = std::max(min_height, w.height - dy);
    out.y = w.y + (w.height - out.height);
  }
  return out;
}

MinimumSize clamped_resize_minimum(int space_width, int space_height) {
  MinimumSize out;
  // A size of zero or less leaves the default standing; 1920x800 gives 1180x800.
  if (space_width > 0) out.width = std::min(out.width, space_width);
  if (space_height > 0) out.height = std::min(out.height, space_height);
  return out;
}

std::string resize_cursor(std::string_view edge) {
  if (edge.empty()) return {};
  if (edge == "n" || edge == "s") return "sb_v_double_arrow";
  if (edge == "e" || edge == "w") return "sb_h_double_arrow";
  // X11 has no diagonal double arrow: each corner shows its own.
  if (edge == "nw") return "top_left_corner";
  if (edge == "se") return "bottom_right_corner";
  if (edge == "ne") return "top_right_corner";
  if (edge == "sw") return "bottom_left_corner";
  return "arrow";
}

std::optional<ui::MoveResize> moveresize_direction(std::string_view edge) {
  using M = ui::MoveResize;
  static constexpr std::pair<std::string_view, M> table[] = {
      {"nw", M::size_topleft}, {"n", M::size_top},    {"ne", M::size_topright}, {"e", M::size_right},
      {"se", M::size_bottomright}, {"s", M::size_bottom}, {"sw", M::size_bottomleft}, {"w", M::size_left}};
  for (auto [code, direction] : table)
    if (code == edge) return direction;
  return std::nullopt;
}

std::string geometry_text(const WindowBox& box) {
  // The plus stays before a negative position because Tk measures a bare "-40" from the right or
  // bottom screen edge.
  return fmt::format("{}x{}+{}+{}", box.width, box.height, box.x, box.y);
}

std::string position_text(int x, int y) { return fmt::format("+{}+{}", x, y); }

}  // namespace kestrune::chrome
