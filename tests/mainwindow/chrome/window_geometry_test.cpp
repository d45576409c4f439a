// The borderless window's geometry rules without a display: the edge bands,
// the resize step, the small-screen minimum, the X11 cursors and the window
// manager's directions.
#include <gtest/gtest.h>

#include "mainwindow/chrome/window_geometry.h"

namespace kestrune::chrome {
namespace {

TEST(ResizeEdgeTest, BandsAreInclusiveAndCornersPutTheVerticalLetterFirst) {
  const WindowBox window{100, 50, 1400, 900};
  struct Case {
    int x, y;  // client position
    const char* edge;
  };
  // The band is 6 pixels deep and includes its inner limit: in a 1400 by 900 window x up to 6 is
  // "w" and x from 1400 - 6 = 1394 is "e", so (1394, 893) is still "e" while (1394, 894) turns
  // into "se". Positions beyond the window, such as x = -20, still count for that side.
  const Case cases[] = {
      {3, 450, "w"},   {1396, 3, "ne"}, {700, 894, "s"},  {1394, 894, "se"}, {1394, 893, "e"}, {7, 7, ""},
      {0, 0, "nw"},    {6, 6, "nw"},    {6, 894, "sw"},   {700, 6, "n"},     {700, 7, ""},     {1393, 450, ""},
      {-20, 450, "w"}, {700, 950, "s"},
  };
  for (const Case& c : cases) {
    // The function takes screen positions, so the window's origin is added to each client
    // position.
    EXPECT_EQ(resize_edge_at(window.x + c.x, window.y + c.y, window, false), c.edge) << c.x << "," << c.y;
    EXPECT_EQ(resize_edge_at(window.x + c.x, window.y + c.y, window, true), "") << "maximised";
  }
}

TEST(ResizeStepTest, SidesFollowTheTravelAndStopAtTheMinimum) {
  const ResizeStart start{500, 500, {100, 50, 1400, 900}};
  struct Case {
    const char* edge;
    int dx, dy;
    WindowBox expected;
  };
  // At the minimum of 1180 by 820 the side opposite the dragged one stays put: "w" by 300 would
  // leave 1400 - 300 = 1100, so the width becomes 1180 and x is the old right edge less that, 1500
  // - 1180 = 320. Travel of 50000 ends at the same box.
  const Case cases[] = {
      {"e", 100, 0, {100, 50, 1500, 900}},
      {"e", -300, 0, {100, 50, 1180, 900}},
      {"w", 300, 0, {320, 50, 1180, 900}},
      {"w", 50000, 0, {320, 50, 1180, 900}},
      {"w", -50, 0, {50, 50, 1450, 900}},
      {"n", 0, 200, {100, 130, 1400, 820}},
      {"s", 0, 40, {100, 50, 1400, 940}},
      {"nw", -30, -20, {70, 30, 1430, 920}},
      {"se", -1000, -1000, {100, 50, 1180, 820}},
      // Negative positions stay as they are: the window may reach past the
      // screen's left edge.
      {"w", -240, 0, {-140, 50, 1640, 900}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(perform_window_resize(start, c.edge, 500 + c.dx, 500 + c.dy), c.expected) << c.edge << c.dx << c.dy;
}

TEST(ResizeStepTest, ALowWindowJumpsToTheMinimumOnlyOnAVerticalEdge) {
  const ResizeStart low{10, 10, {0, 0, 1000, 700}};
  // The pointer has not moved, yet the height goes from 700 to 820, since the minimum applies to
  // the dragged axis whatever the travel.
  EXPECT_EQ(perform_window_resize(low, "s", 10, 10), (WindowBox{0, 0, 1000, 820}));
  // The bottom stays at 700, so y becomes 700 - 820 = -120.
  EXPECT_EQ(perform_window_resize(low, "n", 10, 10), (WindowBox{0, -120, 1000, 820}));
  // A side edge clamps the width only; the height stays below its minimum.
  EXPECT_EQ(perform_window_resize(low, "e", 10, 10), (WindowBox{0, 0, 1180, 700}));
  EXPECT_EQ(perform_window_resize(low, "", 400, 400), low.window);
}

TEST(ResizeStepTest, ASmallScreenClampsTheMinimumSoTheEdgeStaysInReach) {
  const MinimumSize small = clamped_resize_minimum(1366, 738);
  EXPECT_EQ(small.width, 1180);
  EXPECT_EQ(small.height, 738);
  const MinimumSize big = clamped_resize_minimum(1920, 1040);
  EXPECT_EQ(big.width, 1180);
  EXPECT_EQ(big.height, 820);
  EXPECT_EQ(clamped_resize_minimum(0, 0).width, 1180) << "an unknown space leaves the minimum";
  const ResizeStart start{0, 0, {0, 0, 1366, 738}};
  // The drag asks for 738 - 300 = 438 and stops at 738; with a minimum of 820 the window would
  // grow past the space available.
  EXPECT_EQ(perform_window_resize(start, "s", 0, -300, small.width, small.height), (WindowBox{0, 0, 1366, 738}));
}

TEST(ResizeCursorTest, EveryEdgeHasAnX11Cursor) {
  // No edge gives the empty cursor, which is the default one, while an unknown letter falls back
  // to the arrow.
  const std::pair<const char*, const char*> table[] = {
      {"n", "sb_v_double_arrow"},   {"s", "sb_v_double_arrow"},    {"e", "sb_h_double_arrow"},
      {"w", "sb_h_double_arrow"},   {"nw", "top_left_corner"},      {"se", "bottom_right_corner"},
      {"ne", "top_right_corner"},   {"sw", "bottom_left_corner"},  {"", ""},
      {"x", "arrow"},
  };
  for (auto [edge, cursor] : table) EXPECT_EQ(resize_cursor(edge), cursor) << edge;
}

TEST(ResizeCursorTest, EdgesMapToTheWindowManagersDirections) {
  using M = ui::MoveResize;
  EXPECT_EQ(moveresize_direction("nw"), M::size_topleft);
  EXPECT_EQ(moveresize_direction("n"), M::size_top);
  EXPECT_EQ(moveresize_direction("ne"), M::size_topright);
  EXPECT_EQ(moveresize_direction("e"), M::size_right);
  EXPECT_EQ(moveresize_direction("se"), M::size_bottomright);
  EXPECT_EQ(moveresize_direction("s"), M::size_bottom);
  EXPECT_EQ(moveresize_direction("sw"), M::size_bottomleft);
  EXPECT_EQ(moveresize_direction("w"), M::size_left);
  EXPECT_EQ(moveresize_direction(""), std::nullopt);
}

TEST(GeometryTextTest, NegativePositionsKeepTheirPlusSign) {
  // In an X geometry string a bare -40 counts from the screen's right edge; +-40 means 40 pixels
  // beyond the left one.
  EXPECT_EQ(position_text(-40, 120), "+-40+120");
  EXPECT_EQ(geometry_text({-12, -3, 1400, 900}), "1400x900+-12+-3");
  EXPECT_EQ(geometry_text({0, 0, 1920, 1040}), "1920x1040+0+0");
}

}  // namespace
}  // namespace kestrune::chrome
