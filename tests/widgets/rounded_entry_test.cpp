// The rounded entry field under Xvfb: one "field" item under the entry, the
// entry's options and size, its palette and its text variable.
#include "widgets/rounded_entry.h"

#include "tk_fixture.h"

namespace kestrune::widgets {
namespace {

// Puts a white card of fixed size in the window. The fields are placed on it at exact sizes, so
// the expected coordinates do not depend on how a manager shares out space.
class RoundedEntryTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    // As the base SetUp returns here even after a skip, the commands below must not run then.
    if (IsSkipped()) return;
    eval({"frame", ".w.card", "-background", "#ffffff"});
    eval({"place", ".w.card", "-x", 0, "-y", 0, "-width", 400, "-height", 200});
  }
  std::vector<std::string> field_items(const RoundedEntry& e) { return words({e.path(), "find", "withtag", "field"}); }
  // Reads the size the canvas gives to the embedded entry. window() is the id of the canvas item,
  // while entry() is the path of the widget inside it.
  std::vector<double> entry_size(const RoundedEntry& e) {
    return {std::stod(item_option(e.path(), e.window(), "-width")),
            std::stod(item_option(e.path(), e.window(), "-height"))};
  }
  // Placing sets the size, but the canvas hears of it through an event, so the update is what
  // makes the field redraw before a test reads it.
  void show(const RoundedEntry& e, int width, int height) {
    eval({"place", e.path(), "-x", 0, "-y", 0, "-width", width, "-height", height});
    update();
  }
};

TEST_F(RoundedEntryTest, A300By36FieldWithTheDefaults) {
  RoundedEntry e(tk(), ".w.card", "::folder");
  EXPECT_EQ(eval({e.path(), "cget", "-height"}), "36");
  EXPECT_EQ(eval({e.path(), "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({e.path(), "cget", "-highlightthickness"}), "0");
  // Building the widget draws no field; the first one appears once the canvas is given a size.
  EXPECT_TRUE(field_items(e).empty());
  struct Option {
    const char* name;
    std::string value;
  };
  const Option options[] = {
      {"-textvariable", "::folder"},  {"-relief", "flat"},     {"-bd", "0"},
      {"-highlightthickness", "0"},   {"-background", "#1d1d1d"}, {"-foreground", "#f4f6f8"},
      {"-insertbackground", "#ffffff"}, {"-font", ui::Obj::list({tk().ui_font_family(), 10}).str()},
  };
  for (const auto& o : options) EXPECT_EQ(eval({e.entry(), "cget", o.name}), o.value) << o.name;

  show(e, 300, 36);
  auto items = field_items(e);
  ASSERT_EQ(items.size(), 1u);
  // The outline for 300 × 36 with radius 7: 1 + 7 = 8 on the left and 299 - 7 = 292 on the right.
  EXPECT_EQ(coords(e.path(), items[0]), (std::vector<double>{8, 1, 292, 1, 299, 1, 299, 8, 299, 28, 299, 35, 292, 35,
                                                              8, 35, 1, 35, 1, 28, 1, 8, 1, 1}));
  EXPECT_EQ(item_option(e.path(), items[0], "-fill"), "#1d1d1d");
  EXPECT_EQ(item_option(e.path(), items[0], "-outline"), "#4a4a4a");
  EXPECT_EQ(item_option(e.path(), items[0], "-width"), "1.0");
  EXPECT_EQ(item_option(e.path(), items[0], "-smooth"), "true");
  EXPECT_EQ(item_option(e.path(), items[0], "-splinesteps"), "24");
  // The entry starts 10 across and 4 down, and its size is the canvas less twice that: 300 - 20 =
  // 280 and 36 - 8 = 28. This keeps it off the rounded corners.
  EXPECT_EQ(coords(e.path(), e.window()), (std::vector<double>{10, 4}));
  EXPECT_EQ(entry_size(e), (std::vector<double>{280, 28}));
  // Asks the entry widget itself, to show that the size set on the canvas item really reached it.
  EXPECT_EQ(eval({"winfo", "height", e.entry()}), "28");
}

TEST_F(RoundedEntryTest, BeforeLayoutAndAfterManyRedraws) {
  RoundedEntry e(tk(), ".w.card", "::folder", {.height = 40, .radius = 9});
  e.redraw();  // the canvas is still 1 × 1
  // The 1 × 1 canvas is drawn as 40 × 28, and 40 - 20 by 28 - 8 leaves the smallest entry.
  EXPECT_EQ(entry_size(e), (std::vector<double>{20, 20}));
  // Four sizes, 200 to 260, each cause a redraw; the field must be replaced each time and not
  // added to.
  for (int w = 200; w <= 260; w += 20) show(e, w, 40);
  e.redraw();
  auto items = field_items(e);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(words({e.path(), "find", "all"}).front(), items[0]);  // below the entry's window
  EXPECT_EQ(coords(e.path(), items[0])[0], 10);                   // radius 9
  // From the last size shown: 260 - 20 = 240 and 40 - 8 = 32.
  EXPECT_EQ(entry_size(e), (std::vector<double>{240, 32}));
}

// Unlike the rounded button, the entry reads its parent's colour when it is built and keeps it
// through redraws, so code that recolours the parent must also call set_palette.
TEST_F(RoundedEntryTest, CornersFollowTheParentOnlyThroughThePalette) {
  RoundedEntry e(tk(), ".w.card", "::folder");
  show(e, 300, 36);
  eval({".w.card", "configure", "-background", "#000000"});
  // The width has to change, or no resize would arrive and the old colour would prove nothing.
  show(e, 310, 36);
  EXPECT_EQ(eval({e.path(), "cget", "-background"}), "#ffffff");

  // In order: the colour behind the corners, the field, its outline, the text and the insertion
  // cursor. Five different values, so a swapped pair would show.
  e.set_palette("#1b1b1b", "#202020", "#3a3a3a", "#eeeeee", "#cccccc");
  EXPECT_EQ(eval({e.path(), "cget", "-background"}), "#1b1b1b");
  EXPECT_EQ(eval({e.entry(), "cget", "-background"}), "#202020");
  EXPECT_EQ(eval({e.entry(), "cget", "-foreground"}), "#eeeeee");
  EXPECT_EQ(eval({e.entry(), "cget", "-insertbackground"}), "#cccccc");
  EXPECT_EQ(e.parent_bg(), "#1b1b1b");
  auto field = field_items(e).at(0);
  EXPECT_EQ(item_option(e.path(), field, "-fill"), "#202020");
  EXPECT_EQ(item_option(e.path(), field, "-outline"), "#3a3a3a");

  // Another resize, to show that the palette was stored and is not lost when the field is drawn
  // again.
  show(e, 280, 36);
  // Looked up again, because the id from before the resize may no longer exist.
  field = field_items(e).at(0);
  EXPECT_EQ(item_option(e.path(), field, "-fill"), "#202020");
  EXPECT_EQ(item_option(e.path(), field, "-outline"), "#3a3a3a");

  // Focus changes nothing in the drawing.
  tk().force_focus(e.entry());
  update();
  // Compares the id too, so an item deleted and drawn again on focus would fail even if it looked
  // the same.
  EXPECT_EQ(field_items(e), std::vector<std::string>{field});
  EXPECT_EQ(item_option(e.path(), field, "-outline"), "#3a3a3a");
  // Losing the focus is checked as well as gaining it.
  tk().force_focus(".w");
  update();
  EXPECT_EQ(field_items(e), std::vector<std::string>{field});
}

TEST_F(RoundedEntryTest, FieldAndTextVariableUpdateEachOther) {
  // Brackets, a dollar sign and an unmatched brace must pass through the variable as plain text
  // and not be evaluated.
  const std::string text = "D:/产品 [exit 3] $HOME {";
  eval({"set", "::folder", "起始"});
  // Built after the variable was set: the entry has to start with the existing value and not clear
  // it.
  RoundedEntry e(tk(), ".w.card", "::folder");
  EXPECT_EQ(eval({e.entry(), "get"}), "起始");
  eval({"set", "::folder", text});
  EXPECT_EQ(eval({e.entry(), "get"}), text);
  // From here the change goes the other way, from an edit in the entry to the variable.
  eval({e.entry(), "delete", 0, "end"});
  eval({e.entry(), "insert", 0, "输出"});
  EXPECT_EQ(eval({"set", "::folder"}), "输出");
}

// The parent's colour is read through -background, an option a themed frame does not have, so the
// constructor throws. It must do so before it creates a widget or a command, since an object whose
// constructor throws never runs its destructor to remove them.
TEST_F(RoundedEntryTest, AThemedParentFailsBeforeAnythingIsMade) {
  eval({"ttk::frame", ".w.themed"});
  // Taken after the frame is made, so that the frame's own command cannot count as a difference.
  const size_t commands = own_commands();
  EXPECT_THROW(RoundedEntry(tk(), ".w.themed", "::folder"), ui::TclError);
  EXPECT_EQ(eval({"winfo", "children", ".w.themed"}), "");
  EXPECT_EQ(own_commands(), commands);
}

}  // namespace
}  // namespace kestrune::widgets
