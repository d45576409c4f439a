// Every point list, text position and inner size the rounded widgets draw,
// computed without a display.
#include <gtest/gtest.h>

#include <vector>

#include "widgets/auto_scrollbar.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_entry.h"
#include "widgets/rounded_panel.h"

namespace kestrune::widgets {
namespace {

// Copies the outline into a vector so that it compares directly with the literal lists and a
// mismatch prints every number.
std::vector<double> pts(const OutlinePoints& p) { return {p.begin(), p.end()}; }

// The outline starts on the top edge, r to the right of the top-left corner, and runs clockwise.
// Each corner is itself a point, between two points r away from it on its edges. For
// (0,0)-(100,40) with r 10 that gives (10,0), (90,0), (100,0), (100,10) and so on, ending with
// (0,10) and (0,0). The order matters because a smoothed polygon takes its curve from it.
TEST(RoundedPoints, TwelvePointsInOrderWithoutClamping) {
  struct Case {
    double x1, y1, x2, y2, r;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {0, 0, 100, 40, 10, {10, 0, 90, 0, 100, 0, 100, 10, 100, 30, 100, 40, 90, 40, 10, 40, 0, 40, 0, 30, 0, 10, 0, 0}},
      // A radius larger than half the rectangle is used as given.
      {0, 0, 10, 10, 8, {8, 0, 2, 0, 10, 0, 10, 8, 10, 2, 10, 10, 2, 10, 8, 10, 0, 10, 0, 2, 0, 8, 0, 0}},
      {0, 0, 20, 10, 0, {0, 0, 20, 0, 20, 0, 20, 0, 20, 10, 20, 10, 20, 10, 0, 10, 0, 10, 0, 10, 0, 0, 0, 0}},
      // Fractional coordinates pass through as numbers.
      {2.5, 3, 110.5, 28, 7,
       {9.5, 3, 103.5, 3, 110.5, 3, 110.5, 10, 110.5, 21, 110.5, 28, 103.5, 28, 9.5, 28, 2.5, 28, 2.5, 21, 2.5, 10,
        2.5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2 << " r" << c.r);
    EXPECT_EQ(pts(RoundedPanel::rounded_points(c.x1, c.y1, c.x2, c.y2, c.r)), c.expected);
  }
}

// The shape runs from 1 to the size minus 1 on both axes, so 148 × 34 has its corners at (1,1) and
// (147,33), and radius 8 puts the neighbouring points at 9 and 139. Centred text sits at the
// halved size, (74,17). With another align value it starts at x 14 with anchor w, still at half
// the height.
TEST(RoundedButtonLayout, ShapeAndTextAtTheConfiguredSize) {
  struct Case {
    int w, h, r;
    const char* align;
    std::vector<double> shape;
    int text_x, text_y;
    const char* anchor;
  };
  const std::vector<double> defaults = {9, 1, 139, 1, 147, 1, 147, 9,  147, 25, 147, 33,
                                        139, 33, 9, 33, 1, 33, 1, 25, 1, 9, 1, 1};
  const Case cases[] = {
      {148, 34, 8, "center", defaults, 74, 17, "center"},
      {148, 34, 8, "left", defaults, 14, 17, "w"},
      {148, 34, 8, "", defaults, 14, 17, "w"},
      {148, 34, 8, "Center", defaults, 14, 17, "w"},  // only the exact word centres
      // Odd sizes round the half down.
      {149, 35, 8, "center",
       {9, 1, 140, 1, 148, 1, 148, 9, 148, 26, 148, 34, 140, 34, 9, 34, 1, 34, 1, 26, 1, 9, 1, 1}, 74, 17, "center"},
      {64, 32, 9, "center",
       {10, 1, 54, 1, 63, 1, 63, 10, 63, 22, 63, 31, 54, 31, 10, 31, 1, 31, 1, 22, 1, 10, 1, 1}, 32, 16, "center"},
      // A tiny button keeps its radius; the text is not moved inside.
      {4, 3, 8, "left", {9, 1, -5, 1, 3, 1, 3, 9, 3, -6, 3, 2, -5, 2, 9, 2, 1, 2, 1, -6, 1, 9, 1, 1}, 14, 1, "w"},
  };
  // In the 4 × 3 case the far corner is (3,2), so subtracting the radius gives 3 - 8 = -5 and 2 -
  // 8 = -6. The negative coordinates are expected results and show that nothing is clamped.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " align '" << c.align << "'");
    const auto l = RoundedButton::layout(c.w, c.h, c.r, c.align);
    EXPECT_EQ(pts(l.shape), c.shape);
    EXPECT_EQ(l.text_x, c.text_x);
    EXPECT_EQ(l.text_y, c.text_y);
    EXPECT_EQ(l.anchor, c.anchor);
  }
}

// The border is drawn 1 pixel in with radius 12 and the face 2 pixels in with radius 11, so their
// straight parts begin and end at the same coordinates: 1 + 12 and 2 + 11 are both 13, and for
// width 300, 299 - 12 and 298 - 11 are both 287. The inner size is the drawn size less two insets,
// as in 300 - 32 = 268 and 138 - 24 = 114.
TEST(RoundedPanelLayout, RingFaceAndInnerSize) {
  struct Case {
    int w, h, inset_x, inset_y;
    std::vector<double> border, face;
    int inner_w, inner_h;
  };
  // Each dimension is raised to 40 by itself before anything is derived from it. A 1 × 1 canvas
  // therefore has an inner size of 40 - 32 = 8 by 40 - 24 = 16, while 120 × 39 keeps its width and
  // gets 40 - 8 = 32 as inner height.
  const Case cases[] = {
      {300, 138, 16, 12,
       {13, 1, 287, 1, 299, 1, 299, 13, 299, 125, 299, 137, 287, 137, 13, 137, 1, 137, 1, 125, 1, 13, 1, 1},
       {13, 2, 287, 2, 298, 2, 298, 13, 298, 125, 298, 136, 287, 136, 13, 136, 2, 136, 2, 125, 2, 13, 2, 2},
       268, 114},
      // Before layout the canvas is 1 × 1 and draws as 40 × 40.
      {1, 1, 16, 12,
       {13, 1, 27, 1, 39, 1, 39, 13, 39, 27, 39, 39, 27, 39, 13, 39, 1, 39, 1, 27, 1, 13, 1, 1},
       {13, 2, 27, 2, 38, 2, 38, 13, 38, 27, 38, 38, 27, 38, 13, 38, 2, 38, 2, 27, 2, 13, 2, 2},
       8, 16},
      {0, 0, 16, 12, {}, {}, 8, 16},
      // One dimension small, the other not.
      {120, 39, 5, 4,
       {13, 1, 107, 1, 119, 1, 119, 13, 119, 27, 119, 39, 107, 39, 13, 39, 1, 39, 1, 27, 1, 13, 1, 1},
       {13, 2, 107, 2, 118, 2, 118, 13, 118, 27, 118, 38, 107, 38, 13, 38, 2, 38, 2, 27, 2, 13, 2, 2},
       110, 32},
      // Insets of half the size or more leave 1 pixel, never 0 or less.
      {100, 60, 50, 30, {}, {}, 1, 1},
      {100, 60, 49, 29, {}, {}, 2, 2},
      {100, 60, 80, 45, {}, {}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " insets " << c.inset_x << "," << c.inset_y);
    const auto l = RoundedPanel::layout(c.w, c.h, c.inset_x, c.inset_y);
    // An empty list marks a case that is about the inner size; its outline is then not compared,
    // which does not mean that no outline is expected.
    if (!c.border.empty()) {
      EXPECT_EQ(pts(l.border), c.border);
    }
    if (!c.face.empty()) {
      EXPECT_EQ(pts(l.face), c.face);
    }
    EXPECT_EQ(l.inner_width, c.inner_w);
    EXPECT_EQ(l.inner_height, c.inner_h);
  }
}

// The field follows the same 1 pixel margin as the other shapes, and the entry is 20 narrower and
// 8 lower than the drawn size: 300 × 36 gives 280 × 28. The smallest drawn size, 40 × 28, gives
// exactly 20 × 20, and 41 × 29 is the first step above it with 21 × 21.
TEST(RoundedEntryLayout, FieldAndEntrySize) {
  struct Case {
    int w, h, r;
    std::vector<double> field;
    int entry_w, entry_h;
  };
  const Case cases[] = {
      {300, 36, 7, {8, 1, 292, 1, 299, 1, 299, 8, 299, 28, 299, 35, 292, 35, 8, 35, 1, 35, 1, 28, 1, 8, 1, 1}, 280, 28},
      // Before layout: drawn for 40 × 28, the entry never below 20 × 20.
      {1, 1, 7, {8, 1, 32, 1, 39, 1, 39, 8, 39, 20, 39, 27, 32, 27, 8, 27, 1, 27, 1, 20, 1, 8, 1, 1}, 20, 20},
      {39, 27, 7, {8, 1, 32, 1, 39, 1, 39, 8, 39, 20, 39, 27, 32, 27, 8, 27, 1, 27, 1, 20, 1, 8, 1, 1}, 20, 20},
      {41, 29, 3, {4, 1, 37, 1, 40, 1, 40, 4, 40, 25, 40, 28, 37, 28, 4, 28, 1, 28, 1, 25, 1, 4, 1, 1}, 21, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " r" << c.r);
    const auto l = RoundedEntry::layout(c.w, c.h, c.r);
    EXPECT_EQ(pts(l.field), c.field);
    EXPECT_EQ(l.entry_width, c.entry_w);
    EXPECT_EQ(l.entry_height, c.entry_h);
  }
}

// Exercises the colour rules without a widget. One object is carried through the whole test, so
// each expectation depends on the calls before it.
TEST(ButtonLook, SelectionPaletteAndDisabledFill) {
  ButtonLook look("#242424", "#414141", "#f2f2f2");
  EXPECT_EQ(look.resting_fill(), "#242424");
  EXPECT_EQ(look.enter_fill(), "#414141");
  EXPECT_EQ(look.selected_bg, "#3b3b3b");  // whatever the hover colour is
  look.set_selected(true);
  EXPECT_EQ(look.resting_fill(), "#3b3b3b");
  EXPECT_EQ(look.enter_fill(), "#414141");
  // The button is still selected here, so this shows that the disabled fill wins over both the
  // selected and the hover colour.
  look.enabled = false;
  EXPECT_EQ(look.resting_fill(), "#303030");
  EXPECT_EQ(look.enter_fill(), "#303030");
  EXPECT_EQ(look.leave_fill(), "#303030");

  // Without the optional colours the earlier ones stay; the selection ends.
  look.set_palette("#111111", "#222222", std::nullopt, std::nullopt, std::nullopt);
  // The palette call leaves enabled as it was, so it has to be switched back before the normal
  // fill can be seen.
  look.enabled = true;
  EXPECT_EQ(look.resting_fill(), "#111111");
  EXPECT_EQ(look.base_bg, "#111111");
  EXPECT_EQ(look.fg, "#f2f2f2");
  EXPECT_EQ(look.selected_bg, "#3b3b3b");
  // The unset value is what makes a disabled button fall back to #303030; leaving the colour out
  // of a palette does not store that fallback.
  EXPECT_FALSE(look.disabled_bg.has_value());

  // An empty text is a value and is stored.
  look.set_palette("#444444", "#555555", "", "#666666", "");
  EXPECT_EQ(look.fg, "");
  // Needed again because the palette call above ended the selection.
  look.set_selected(true);
  EXPECT_EQ(look.resting_fill(), "#666666");
  look.set_selected(false);
  EXPECT_EQ(look.resting_fill(), "#444444");
  look.enabled = false;
  // An empty disabled colour has a value, so it is used as it is and the #303030 fallback does not
  // step in.
  EXPECT_EQ(look.resting_fill(), "");
}

TEST(AutoScrollbarRange, WholeRangeWithinTheTolerance) {
  struct Case {
    const char* first;
    const char* last;
    // Three outcomes: true when everything is visible, false when it is not, and nullopt when a
    // value that had to be read is not a number.
    std::optional<bool> fits;
  };
  const Case cases[] = {
      {"0", "1", true},           {"0.0", "1.0", true},       {"0.00001", "0.99999", true},
      {"1e-6", "1", true},        {" 0 ", "1\n", true},       {"-0.5", "2", true},
      {"0.00002", "1", false},    {"0", "0.99998", false},    {"0.2", "0.6", false},
      {"0.5", "no", false},       // the second value is read only when the first fits
      {"no", "1", std::nullopt},  {"0", "", std::nullopt},    {"", "1", std::nullopt},
      {"0", "1x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.first << "' '" << c.last << "'");
    EXPECT_EQ(range_fits(c.first, c.last), c.fits);
  }
}

}  // namespace
}  // namespace kestrune::widgets
