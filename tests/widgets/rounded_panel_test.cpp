// The rounded card under Xvfb: its two "panel" items below everything else,
// the size of `inner`, and what its palette recolours.
#include "widgets/rounded_panel.h"

#include "tk_fixture.h"

namespace kestrune::widgets {
namespace {

// Lays a RoundedPanel out at known sizes in a real Tk and reads the resulting canvas back through
// Tcl commands. The fixture's helpers supply what the tests compare: the ids tagged "panel", in
// stacking order, and the size set on the canvas item that holds `inner`. Drawing hangs on
// <Configure>, so a test places or packs the canvas and calls update() before it looks; redraw()
// and set_palette() take effect directly.
class RoundedPanelTest : public TkFixture {
 protected:
  std::vector<std::string> panel_items(const RoundedPanel& p) { return words({p.path(), "find", "withtag", "panel"}); }
  std::vector<double> window_size(const RoundedPanel& p) {
    return {std::stod(item_option(p.path(), p.window(), "-width")),
            std::stod(item_option(p.path(), p.window(), "-height"))};
  }
};

// The ring runs from 1 to width − 1 and height − 1, here 299 and 137, and the face lies one pixel
// further in, from 2 to 298 and 2 to 136. Both start their corners at the same 13, 287 and 125,
// which leaves a one-pixel border along the straight sides.
TEST_F(RoundedPanelTest, A300By138CardWithTheDefaults) {
  RoundedPanel p(tk(), ".w");
  EXPECT_EQ(eval({p.path(), "cget", "-height"}), "138");
  EXPECT_EQ(eval({p.path(), "cget", "-background"}), "#1b1b1b");
  EXPECT_EQ(eval({p.inner(), "cget", "-background"}), "#292929");
  EXPECT_EQ(eval({"winfo", "class", p.inner()}), "Frame");
  EXPECT_TRUE(panel_items(p).empty());  // nothing drawn before the first <Configure>
  eval({"place", p.path(), "-x", 0, "-y", 0, "-width", 300, "-height", 138});
  update();

  auto items = panel_items(p);
  // Fatal on a mismatch, because items[0] and items[1] are read next.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(coords(p.path(), items[0]), (std::vector<double>{13, 1, 287, 1, 299, 1, 299, 13, 299, 125, 299, 137, 287,
                                                              137, 13, 137, 1, 137, 1, 125, 1, 13, 1, 1}));
  EXPECT_EQ(coords(p.path(), items[1]), (std::vector<double>{13, 2, 287, 2, 298, 2, 298, 13, 298, 125, 298, 136, 287,
                                                              136, 13, 136, 2, 136, 2, 125, 2, 13, 2, 2}));
  EXPECT_EQ(item_option(p.path(), items[0], "-fill"), "#414141");
  EXPECT_EQ(item_option(p.path(), items[1], "-fill"), "#292929");
  // Smoothing makes the square corner points, such as (299, 1), control points that the curve
  // bends past without reaching. With no outline, the border is just what the face leaves
  // uncovered of the ring.
  for (const auto& i : items) {
    EXPECT_EQ(item_option(p.path(), i, "-outline"), "");
    EXPECT_EQ(item_option(p.path(), i, "-smooth"), "true");
    EXPECT_EQ(item_option(p.path(), i, "-splinesteps"), "24");
  }
  EXPECT_EQ(coords(p.path(), p.window()), (std::vector<double>{16, 12}));
  // The default insets take 16 from left and right and 12 from top and bottom: 300 − 32 = 268 and
  // 138 − 24 = 114.
  EXPECT_EQ(window_size(p), (std::vector<double>{268, 114}));
  EXPECT_EQ(eval({"winfo", "width", p.inner()}), "268");
  EXPECT_EQ(eval({"winfo", "height", p.inner()}), "114");
}

// Five heights, each followed by an extra redraw(), must still leave four canvas items. Polygons
// added without dropping the old ones would raise the count, and polygons not lowered again would
// cover the caller's rectangle.
TEST_F(RoundedPanelTest, RedrawsKeepTwoPanelItemsBelowEverythingElse) {
  RoundedPanel p(tk(), ".w", {.height = 72, .fill = "#232323", .inset_x = 5, .inset_y = 4});
  eval({"place", p.path(), "-x", 0, "-y", 0, "-width", 200, "-height", 72});
  update();
  // Created without the "panel" tag, so a redraw has to leave it in place.
  const std::string mine = eval({p.path(), "create", "rectangle", 0, 0, 4, 4});
  for (int h = 80; h <= 120; h += 10) {
    eval({"place", p.path(), "-height", h});
    update();
    p.redraw();
  }
  auto all = words({p.path(), "find", "all"});
  auto panel = panel_items(p);
  ASSERT_EQ(panel.size(), 2u);
  ASSERT_EQ(all.size(), 4u);
  // Stacking order, lowest first: ring, face, then the window and the caller's item.
  EXPECT_EQ(all[0], panel[0]);
  EXPECT_EQ(all[1], panel[1]);
  EXPECT_EQ(item_option(p.path(), panel[0], "-fill"), "#414141");
  EXPECT_EQ(item_option(p.path(), panel[1], "-fill"), "#232323");
  EXPECT_EQ(words({p.path(), "find", "withtag", mine}).size(), 1u);
  // Index 11 is the y of the sixth point, the ring's bottom right corner: 120 − 1 = 119.
  EXPECT_EQ(coords(p.path(), panel[0])[11], 119);  // drawn for the last height
  // The custom insets count twice as well: 200 − 2 × 5 = 190 and 120 − 2 × 4 = 112.
  EXPECT_EQ(window_size(p), (std::vector<double>{190, 112}));
}

// A size of 1 × 1 less the insets would be negative, so a 40 × 40 card is drawn instead: the ring
// ends at 39 and the window gets 40 − 32 = 8 by 40 − 24 = 16.
TEST_F(RoundedPanelTest, BeforeLayoutItDrawsForForty) {
  RoundedPanel p(tk(), ".w");
  p.redraw();  // no event, no layout yet: the canvas is 1 × 1
  auto items = panel_items(p);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(coords(p.path(), items[0]), (std::vector<double>{13, 1, 27, 1, 39, 1, 39, 13, 39, 27, 39, 39, 27, 39, 13,
                                                              39, 1, 39, 1, 27, 1, 13, 1, 1}));
  EXPECT_EQ(window_size(p), (std::vector<double>{8, 16}));
}

// A Tk frame normally grows to fit what is packed in it. Here content of 1000 × 1000 leaves the
// card at 100 high and `inner` at 300 − 32 = 268 by 100 − 24 = 76.
TEST_F(RoundedPanelTest, ContentNeverEnlargesTheCard) {
  RoundedPanel p(tk(), ".w", {.height = 100});
  eval({"frame", p.inner() + ".big", "-width", 1000, "-height", 1000});
  eval({"pack", p.inner() + ".big"});
  eval({"pack", p.path(), "-anchor", "nw"});
  eval({p.path(), "configure", "-width", 300});
  update();
  EXPECT_EQ(eval({"winfo", "height", p.path()}), "100");
  EXPECT_EQ(eval({"winfo", "width", p.inner()}), "268");
  EXPECT_EQ(eval({"winfo", "height", p.inner()}), "76");
  // A caller fits the card to its content through the canvas height.
  eval({p.path(), "configure", "-height", 150});
  update();
  EXPECT_EQ(eval({"winfo", "height", p.inner()}), "126");
}

// The label directly in `inner` takes the new fill as its background and keeps its text colour.
// The button, the nested frame and the label inside that frame keep theirs, so a caller must
// recolour those itself.
TEST_F(RoundedPanelTest, PaletteRecoloursTheCardAndItsDirectClassicLabelsOnly) {
  RoundedPanel p(tk(), ".w");
  const std::string in = p.inner();
  eval({"label", in + ".direct", "-text", "标题", "-foreground", "#abcdef", "-background", "#292929"});
  eval({"ttk::label", in + ".themed", "-text", "主题"});
  eval({"button", in + ".btn", "-background", "#222222"});
  eval({"frame", in + ".nest", "-background", "#292929"});
  eval({"label", in + ".nest.deep", "-background", "#292929"});
  eval({"place", p.path(), "-x", 0, "-y", 0, "-width", 300, "-height", 138});
  update();

  p.set_palette("#ececec", "#ffffff", "#d7dde3");
  EXPECT_EQ(eval({p.path(), "cget", "-background"}), "#ececec");
  EXPECT_EQ(eval({in, "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({in + ".direct", "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({in + ".direct", "cget", "-foreground"}), "#abcdef");
  // A ttk label draws its background from its style; the empty option shows that no override was
  // set on the widget.
  EXPECT_EQ(eval({in + ".themed", "cget", "-background"}), "");
  EXPECT_EQ(eval({in + ".btn", "cget", "-background"}), "#222222");
  EXPECT_EQ(eval({in + ".nest", "cget", "-background"}), "#292929");
  EXPECT_EQ(eval({in + ".nest.deep", "cget", "-background"}), "#292929");
  EXPECT_EQ(p.fill(), "#ffffff");
  EXPECT_EQ(p.border(), "#d7dde3");
  auto items = panel_items(p);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(item_option(p.path(), items[0], "-fill"), "#d7dde3");
  EXPECT_EQ(item_option(p.path(), items[1], "-fill"), "#ffffff");
  // A later resize keeps the new colours.
  eval({"place", p.path(), "-height", 150});
  update();
  EXPECT_EQ(item_option(p.path(), panel_items(p)[1], "-fill"), "#ffffff");
}

}  // namespace
}  // namespace kestrune::widgets
