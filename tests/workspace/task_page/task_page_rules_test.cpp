// The task page's rules without a display: the wheel's step and the snap to
// the top, the scroll region with the scrollbar decision, the pointer-over-
// card test and the colours of the folder cards and prompt rows.
#include <gtest/gtest.h>

#include "workspace/task_page/task_page_rules.h"

namespace kestrune::workspace {
namespace {

// A part of a notch counts as one step, and beyond that only whole notches of 120 count: a delta
// of 239 is one full notch and a remainder, so the step is -1, while 240 gives -2. 1200 would be
// ten notches and is held to -3. Buttons 4 and 5 win over a delta that disagrees: button 4 with
// -480 still gives -3, though the delta alone would give 3.
TEST(TaskPageRulesTest, WheelStepFollowsButtonsAndWholeNotchesWithinThree) {
  struct Case {
    std::optional<int> num;
    std::optional<int> delta;
    int step;
  };
  const Case cases[] = {
      {std::nullopt, 120, -1},  {std::nullopt, 240, -2},   {std::nullopt, 360, -3},  {std::nullopt, 1200, -3},
      {std::nullopt, 60, -1},   {std::nullopt, 239, -1},   {std::nullopt, -120, 1},  {std::nullopt, -30, 1},
      {std::nullopt, -480, 3},  {std::nullopt, 0, 0},      {std::nullopt, std::nullopt, 0},
      {4, std::nullopt, -3},    {5, std::nullopt, 3},      {4, -480, -3},            {5, 120, 3},
      {1, 120, -1},  // another button number counts as none: the delta decides
  };
  // The -1 in the message stands for an absent value and is not an input.
  for (const Case& c : cases)
    EXPECT_EQ(task_wheel_step({c.num, c.delta}), c.step)
        << "num " << c.num.value_or(-1) << " delta " << c.delta.value_or(-1);
}

// The limit belongs to the snapping side: a view at 0.002 snaps and one at 0.0021 does not. A
// downward step or a step of zero leaves the view alone even at 0.0, so the first turn down from
// the top is not undone.
TEST(TaskPageRulesTest, OnlyAnUpwardStepSnapsAViewNearTheTop) {
  struct Case {
    int step;
    double first;
    bool snaps;
  };
  const Case cases[] = {
      {-1, 0.0015, true}, {-3, 0.002, true}, {-1, 0.0021, false}, {-2, 0.5, false},
      {1, 0.0015, false}, {3, 0.0, false},   {0, 0.001, false},
  };
  for (const Case& c : cases) EXPECT_EQ(task_view_snaps_to_top(c.step, c.first), c.snaps) << c.step << " " << c.first;
}

// Each side of the region is the larger of canvas and content, so in the first case a 880 by 400
// form in a 900 by 700 canvas still gives 900 by 700. The bar follows the overflow in height: 703
// - 700 = 3 shows none, 704 - 700 = 4 shows it.
TEST(TaskPageRulesTest, ScrollRegionNeverSmallerThanTheCanvasAndTheBarOnlyBeyondThreePixels) {
  struct Case {
    int canvas_w, canvas_h, content_w, content_h;
    TaskScrollLayout layout;
  };
  const Case cases[] = {
      {900, 700, 880, 400, {900, 700, false}},     // shorter content: the canvas's size
      {900, 700, 900, 703, {900, 703, false}},     // 3 px over: no bar, the region still the content's
      {900, 700, 900, 704, {900, 704, true}},      // 4 px over: the bar
      {900, 700, 1100, 1400, {1100, 1400, true}},  // wider content widens the region
      {1, 1, 0, 0, {1, 1, false}},                 // not yet mapped
  };
  for (const Case& c : cases)
    EXPECT_EQ(task_scroll_layout(c.canvas_w, c.canvas_h, c.content_w, c.content_h), c.layout)
        << c.content_w << "x" << c.content_h;
}

// A card at left 100 with width 50 covers the columns 100 to 149, so 150 already belongs to its
// neighbour. A coordinate that is not known counts as outside.
TEST(TaskPageRulesTest, PointerCountsOverACardFromItsLeftAndTopEdgeToBeforeItsRightAndBottomEdge) {
  const ScreenRect card{100, 200, 50, 40};
  struct Case {
    std::optional<int> x, y;
    bool inside;
  };
  const Case cases[] = {
      {100, 200, true},  {149, 239, true},  {125, 220, true},
      {150, 220, false},  // x = left + width
      {125, 240, false},  // y = top + height
      {99, 220, false},   {125, 199, false}, {-1, -1, false},
      {std::nullopt, 220, false}, {125, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pointer_over_card(c.x, c.y, card), c.inside) << c.x.value_or(-9) << "," << c.y.value_or(-9);
  EXPECT_FALSE(pointer_over_card(125, 220, std::nullopt)) << "an unreadable card rests";
  // With no width the half-open test fails even at the card's own corner, since 100 is not below
  // 100 + 0.
  EXPECT_FALSE(pointer_over_card(100, 200, ScreenRect{100, 200, 0, 0})) << "an unmapped card has no inside";
}

// Hover changes the fill and the border and nothing else: the two rows of each look agree in all
// other columns.
TEST(TaskPageRulesTest, FolderCardPalettesByLookAndHover) {
  struct Case {
    bool light, hover;
    const char *canvas, *fill, *border, *hint, *field_fill, *field_border, *field_text, *field_insert;
  };
  const Case cases[] = {
      {true, false, "#ececec", "#f7f7f7", "#b7bec5", "#68717a", "#ffffff", "#c8cfd6", "#20252b", "#20252b"},
      {true, true, "#ececec", "#ffffff", "#8fa4b7", "#68717a", "#ffffff", "#c8cfd6", "#20252b", "#20252b"},
      {false, false, "#1b1b1b", "#292929", "#414141", "#929aa3", "#1d1d1d", "#4a4a4a", "#f4f6f8", "#ffffff"},
      {false, true, "#1b1b1b", "#353535", "#5b6672", "#929aa3", "#1d1d1d", "#4a4a4a", "#f4f6f8", "#ffffff"},
  };
  for (const Case& c : cases) {
    const FolderCardPalette p = folder_card_palette(c.light, c.hover);
    SCOPED_TRACE(std::string(c.light ? "light" : "dark") + (c.hover ? " hover" : " rest"));
    EXPECT_EQ(p.canvas, c.canvas);
    EXPECT_EQ(p.fill, c.fill);
    EXPECT_EQ(p.border, c.border);
    // The title and the three button colours stand here as literals because they are the same in
    // all four cases.
    EXPECT_EQ(p.title, "#d96f3f");
    EXPECT_EQ(p.hint, c.hint);
    EXPECT_EQ(p.button_normal, "#1473e6");
    EXPECT_EQ(p.button_active, "#0d66d0");
    EXPECT_EQ(p.button_text, "#ffffff");
    EXPECT_EQ(p.field_fill, c.field_fill);
    EXPECT_EQ(p.field_border, c.field_border);
    EXPECT_EQ(p.field_text, c.field_text);
    EXPECT_EQ(p.field_insert, c.field_insert);
  }
}

// The expected looks are filled by position, so reordering the members of PromptRowLook changes
// what these rows mean. The dark row is the one that tells the first two colours apart, as both
// are white in the light look.
TEST(TaskPageRulesTest, PromptRowLooks) {
  EXPECT_EQ(prompt_row_look(false), (PromptRowLook{"#292929", "#232323", "#414141", "#ffffff", "#f2f2f2", "#ffffff"}));
  EXPECT_EQ(prompt_row_look(true), (PromptRowLook{"#ffffff", "#ffffff", "#c6ced7", "#20252b", "#20252b", "#20252b"}));
}

}  // namespace
}  // namespace kestrune::workspace
