// The rounded button under Xvfb, read back through Tcl state: its two items,
// the fills of its looks, and the presses that run its action.
#include "widgets/rounded_button.h"

#include <functional>

#include "core/error.h"
#include "tk_fixture.h"
#include "widgets/parent_surface.h"

namespace kestrune::widgets {
namespace {

// Gives each test a classic frame of a known colour, #2b2b2b, as the button's parent, and helpers
// that read the canvas back through Tcl.
class RoundedButtonTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    // A skip inside the base SetUp ends just that function, so this one must stop by itself before
    // it sends commands to Tk.
    if (IsSkipped()) return;
    eval({"frame", ".w.f", "-background", "#2b2b2b"});
    eval({"pack", ".w.f", "-fill", "both", "-expand", 1});
  }
  // Tk lists canvas items from the lowest to the topmost, so the shape comes first and the text
  // drawn over it second. The ids are looked up on every call because a redraw may replace the
  // items.
  std::string shape(const RoundedButton& b) { return words({b.path(), "find", "all"}).at(0); }
  std::string text(const RoundedButton& b) { return words({b.path(), "find", "all"}).at(1); }
  std::string fill(const RoundedButton& b) { return item_option(b.path(), shape(b), "-fill"); }
  // Tk handles a generated event at once unless told otherwise, so the bindings have run by the
  // time this returns and the result can be read without an update.
  void send(const RoundedButton& b, const std::string& event, const ui::Words& fields = {}) {
    ui::Words w{"event", "generate", b.path(), event};
    w.insert(w.end(), fields.begin(), fields.end());
    eval(w);
  }
  void press(const RoundedButton& b, int button = 1) {
    send(b, "<ButtonPress-" + std::to_string(button) + ">", {"-x", 5, "-y", 5});
    send(b, "<ButtonRelease-" + std::to_string(button) + ">", {"-x", 5, "-y", 5});
  }
};

// Pins what a button without options looks like: the canvas settings, the stacking order of its
// items and the same outline that the layout gives for 148 × 34 with radius 8.
TEST_F(RoundedButtonTest, DefaultsDrawTwoUntaggedItemsAtTheConfiguredSize) {
  RoundedButton b(tk(), ".w.f", "开始生成", [] {});
  eval({"pack", b.path()});
  update();
  EXPECT_EQ(eval({b.path(), "cget", "-width"}), "148");
  EXPECT_EQ(eval({b.path(), "cget", "-height"}), "34");
  EXPECT_EQ(eval({b.path(), "cget", "-highlightthickness"}), "0");
  EXPECT_EQ(eval({b.path(), "cget", "-bd"}), "0");
  EXPECT_EQ(eval({b.path(), "cget", "-cursor"}), "hand2");
  EXPECT_EQ(eval({"winfo", "reqwidth", b.path()}), "148");
  EXPECT_EQ(eval({"winfo", "reqheight", b.path()}), "34");
  // Not set by the caller: the canvas took it from the frame around it.
  EXPECT_EQ(eval({b.path(), "cget", "-background"}), "#2b2b2b");

  auto items = words({b.path(), "find", "all"});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(eval({b.path(), "type", items[0]}), "polygon");
  EXPECT_EQ(eval({b.path(), "type", items[1]}), "text");
  EXPECT_EQ(coords(b.path(), items[0]), (std::vector<double>{9, 1, 139, 1, 147, 1, 147, 9, 147, 25, 147, 33, 139,
                                                              33, 9, 33, 1, 33, 1, 25, 1, 9, 1, 1}));
  EXPECT_EQ(item_option(b.path(), items[0], "-smooth"), "true");
  EXPECT_EQ(item_option(b.path(), items[0], "-splinesteps"), "24");
  EXPECT_EQ(item_option(b.path(), items[0], "-fill"), "#242424");
  EXPECT_EQ(item_option(b.path(), items[0], "-outline"), "");
  EXPECT_EQ(coords(b.path(), items[1]), (std::vector<double>{74, 17}));
  EXPECT_EQ(item_option(b.path(), items[1], "-anchor"), "center");
  EXPECT_EQ(item_option(b.path(), items[1], "-text"), "开始生成");
  EXPECT_EQ(item_option(b.path(), items[1], "-fill"), "#f2f2f2");
  // The family name may contain spaces, so the expected font is built as a Tcl list, which adds
  // the quoting Tk reports back.
  EXPECT_EQ(item_option(b.path(), items[1], "-font"), ui::Obj::list({tk().ui_font_family(), 10, "bold"}).str());
  // Without tags the items can be told apart by their order alone, which the shape and text
  // helpers rely on.
  for (const auto& item : items) EXPECT_EQ(item_option(b.path(), item, "-tags"), "");
}

TEST_F(RoundedButtonTest, AlignmentAndFontOptions) {
  struct Case {
    RoundedButton::Options options;
    std::vector<double> text_at;
    std::string anchor;
    std::string font;  // empty: the default interface font
  };
  const Case cases[] = {
      {{.align = "left"}, {14, 17}, "w", ""},
      {{.width = 149, .font = ""}, {74, 17}, "center", ""},
      {{.width = 64, .height = 32, .font = "{DejaVu Sans} 12"}, {32, 16}, "center", "{DejaVu Sans} 12"},
  };
  for (const auto& c : cases) {
    // The label holds a command in brackets, a variable and an unmatched brace. It must come back
    // letter for letter; evaluated as a script, the bracketed part would end the process.
    RoundedButton b(tk(), ".w.f", "保存 [exit 3] $x {", [] {}, c.options);
    EXPECT_EQ(coords(b.path(), text(b)), c.text_at);
    EXPECT_EQ(item_option(b.path(), text(b), "-anchor"), c.anchor);
    EXPECT_EQ(item_option(b.path(), text(b), "-text"), "保存 [exit 3] $x {");
    // An empty font option selects the default, the interface family at 10 bold; a given font is
    // passed on as written.
    std::string font = c.font.empty() ? ui::Obj::list({tk().ui_font_family(), 10, "bold"}).str() : c.font;
    EXPECT_EQ(item_option(b.path(), text(b), "-font"), font);
    EXPECT_EQ(b.button_font(), font);
  }
}

TEST_F(RoundedButtonTest, RedrawsKeepExactlyTwoItemsAndDropOthers) {
  RoundedButton b(tk(), ".w.f", "浏览", [] {});
  // An item the button did not draw, to show that a redraw clears the whole canvas and not just
  // the button's own two items.
  eval({b.path(), "create", "rectangle", 0, 0, 5, 5, "-tags", "mine"});
  // Every operation that redraws is run several times; items left behind by any of them would add
  // up and break the count below. The last round has i = 4, hence the final text.
  for (int i = 0; i < 5; ++i) {
    send(b, "<Enter>");
    send(b, "<Leave>");
    b.set_text("浏览" + std::to_string(i));
    b.set_selected(i % 2 == 0);
    b.set_enabled(i % 2 == 1);
    b.set_palette("#101010", "#202020", "#000000");
  }
  auto items = words({b.path(), "find", "all"});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(eval({b.path(), "type", items[0]}), "polygon");
  EXPECT_EQ(item_option(b.path(), items[1], "-text"), "浏览4");
  EXPECT_TRUE(words({b.path(), "find", "withtag", "mine"}).empty());
}

TEST_F(RoundedButtonTest, ThePressRunsTheActionOncePerPressOfTheLeftButtonOnly) {
  int runs = 0;
  // The counter is captured by reference, so it must outlive the button.
  RoundedButton b(tk(), ".w.f", "开始", [&] { ++runs; });
  eval({"pack", b.path()});
  update();
  // Read before the first press, so the comparison below does not depend on a particular colour.
  const std::string fill_before = fill(b);

  press(b);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fill(b), fill_before);  // no pressed look

  // The press counts, not the release: released far outside, it still ran.
  send(b, "<ButtonPress-1>", {"-x", 5, "-y", 5});
  EXPECT_EQ(runs, 2);
  send(b, "<ButtonRelease-1>", {"-x", -300, "-y", -300});
  EXPECT_EQ(runs, 2);

  // A double click is two presses.
  press(b);
  press(b);
  EXPECT_EQ(runs, 4);

  for (int other : {2, 3}) press(b, other);
  EXPECT_EQ(runs, 4);

  // Disabling has to do two things, stop the action and change the cursor, and both must come back
  // when the button is enabled again.
  b.set_enabled(false);
  EXPECT_EQ(eval({b.path(), "cget", "-cursor"}), "arrow");
  press(b);
  EXPECT_EQ(runs, 4);
  b.set_enabled(true);
  EXPECT_EQ(eval({b.path(), "cget", "-cursor"}), "hand2");
  press(b);
  EXPECT_EQ(runs, 5);

  // A replaced action runs from the next press on.
  b.set_command([&] { runs += 10; });
  press(b);
  // 5 + 10: the new action ran once and the old one, which would have added 1, did not run.
  EXPECT_EQ(runs, 15);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(RoundedButtonTest, AFailingActionIsReportedAndTheButtonKeepsItsState) {
  int runs = 0;
  RoundedButton b(tk(), ".w.f", "开始", [&] {
    // Counted before the throw, so the count shows that the second press still reaches the action
    // after the first one failed.
    ++runs;
    throw Error("保存失败");
  });
  eval({"pack", b.path()});
  update();
  // Puts the button in its hover look first, so that a failure which reset the drawing would show.
  send(b, "<Enter>");
  press(b);
  press(b);
  EXPECT_EQ(runs, 2);
  // Must stop the test here if it fails, because the entry is indexed next.
  ASSERT_EQ(reported_.size(), 2u);
  // The window's handler gets the failure itself, not a text made of it.
  EXPECT_EQ(reported_[0], "保存失败");
  EXPECT_TRUE(b.look().enabled);
  // The default hover colour; the normal fill is #242424, so the button still shows that the
  // pointer is over it.
  EXPECT_EQ(fill(b), "#3b3b3b");
  EXPECT_EQ(words({b.path(), "find", "all"}).size(), 2u);
}

// One button goes through all the steps in order, and each expected fill depends on the state left
// by the earlier ones, so a step cannot be moved or removed alone. Hover is not remembered: a
// change made under the pointer paints the resting fill until the next enter. For example, after
// disabling a selected button, a palette without optional colours still shows #303030, and
// enabling then shows #111111 because the palette ended the selection.
TEST_F(RoundedButtonTest, FillsAcrossSequencesOfEventsAndOperations) {
  struct Step {
    const char* what;
    std::function<void(RoundedButton&)> act;
    const char* fill;
    const char* text_fill;
  };
  auto enter = [this](RoundedButton& b) { send(b, "<Enter>"); };
  auto leave = [this](RoundedButton& b) { send(b, "<Leave>"); };
  const Step steps[] = {
      {"built", [](RoundedButton&) {}, "#242424", "#f2f2f2"},
      {"enter", enter, "#414141", "#f2f2f2"},
      {"set_text under the pointer paints the resting fill", [](RoundedButton& b) { b.set_text("新"); }, "#242424",
       "#f2f2f2"},
      {"leave", leave, "#242424", "#f2f2f2"},
      {"enter again brings the hover back", enter, "#414141", "#f2f2f2"},
      {"select: the fixed selected colour, not the hover one", [](RoundedButton& b) { b.set_selected(true); },
       "#3b3b3b", "#f2f2f2"},
      {"leave a selected button", leave, "#3b3b3b", "#f2f2f2"},
      {"enter a selected button", enter, "#414141", "#f2f2f2"},
      {"disable", [](RoundedButton& b) { b.set_enabled(false); }, "#303030", "#f2f2f2"},
      {"enter while disabled", enter, "#303030", "#f2f2f2"},
      {"leave while disabled", leave, "#303030", "#f2f2f2"},
      {"palette without the optional colours, disabled",
       [](RoundedButton& b) { b.set_palette("#111111", "#222222", "#000000"); }, "#303030", "#f2f2f2"},
      {"enable: the palette ended the selection", [](RoundedButton& b) { b.set_enabled(true); }, "#111111",
       "#f2f2f2"},
      {"select keeps the earlier selected colour", [](RoundedButton& b) { b.set_selected(true); }, "#3b3b3b",
       "#f2f2f2"},
      {"hover uses the new active colour", enter, "#222222", "#f2f2f2"},
      {"full palette",
       [](RoundedButton& b) { b.set_palette("#444444", "#555555", "#000000", "#eeeeee", "#666666", "#777777"); },
       "#444444", "#eeeeee"},
      {"select with the new selected colour", [](RoundedButton& b) { b.set_selected(true); }, "#666666", "#eeeeee"},
      {"unselect shows the new normal", [](RoundedButton& b) { b.set_selected(false); }, "#444444", "#eeeeee"},
      {"disable with the palette's disabled colour", [](RoundedButton& b) { b.set_enabled(false); }, "#777777",
       "#eeeeee"},
      {"enter keeps it", enter, "#777777", "#eeeeee"},
      {"text colour only", [](RoundedButton& b) { b.set_palette("#444444", "#555555", "#000000", "#0a0a0a"); },
       "#777777", "#0a0a0a"},
  };
  // The default hover colour equals the fixed selected colour, #3b3b3b, so another one is passed
  // here; otherwise the steps could not tell hover from selection.
  RoundedButton b(tk(), ".w.f", "返回", [] {}, {.active = "#414141"});
  eval({"pack", b.path()});
  update();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(b);
    EXPECT_EQ(fill(b), s.fill);
    EXPECT_EQ(item_option(b.path(), text(b), "-fill"), s.text_fill);
  }
}

// The parent's colour is read at each redraw and not followed between redraws.
TEST_F(RoundedButtonTest, TheCanvasAlwaysSitsOnItsParentsCurrentColour) {
  RoundedButton b(tk(), ".w.f", "客服", [] {});
  eval({"pack", b.path()});
  update();
  EXPECT_EQ(eval({b.path(), "cget", "-background"}), "#2b2b2b");
  // The palette's parent colour is replaced at once by the parent's surface.
  b.set_palette("#3a3a3a", "#4a4a4a", "#000000");
  EXPECT_EQ(eval({b.path(), "cget", "-background"}), "#2b2b2b");
  eval({".w.f", "configure", "-background", "#ececec"});
  EXPECT_EQ(eval({b.path(), "cget", "-background"}), "#2b2b2b");  // not until a redraw
  // Any event that redraws would do; entering is enough to pick up the frame's new colour.
  send(b, "<Enter>");
  EXPECT_EQ(eval({b.path(), "cget", "-background"}), "#ececec");

  // In a themed frame: the style's background.
  eval({"ttk::style", "configure", "Side.TFrame", "-background", "#202428"});
  // A themed frame has no -background option, so the colour has to be found through its style
  // name.
  eval({"ttk::frame", ".w.t", "-style", "Side.TFrame"});
  RoundedButton themed(tk(), ".w.t", "首页", [] {});
  EXPECT_EQ(eval({themed.path(), "cget", "-background"}), "#202428");
}

TEST_F(RoundedButtonTest, DrawsAtItsConfiguredSizeWhateverItsManagerGives) {
  RoundedButton b(tk(), ".w.f", "开始", [] {});
  eval({"pack", b.path(), "-fill", "both", "-expand", 1});
  update();
  // Makes sure the manager really stretched the canvas, without which the next checks would prove
  // nothing.
  EXPECT_GT(std::stoi(eval({"winfo", "width", b.path()})), 148);
  // Index 4 is the x of the top-right corner, the width less 1: 147 for the configured 148,
  // whatever the real width.
  EXPECT_EQ(coords(b.path(), shape(b))[4], 147);
  EXPECT_EQ(coords(b.path(), text(b)), (std::vector<double>{74, 17}));

  // A new width shows at the next redraw, not before.
  eval({b.path(), "configure", "-width", 200});
  update();
  EXPECT_EQ(coords(b.path(), shape(b))[4], 147);
  // The text is the same as before, yet setting it redraws; the shape then ends at 200 - 1 = 199
  // and the text moves to 200 / 2 = 100.
  b.set_text("开始");
  EXPECT_EQ(coords(b.path(), shape(b))[4], 199);
  EXPECT_EQ(coords(b.path(), text(b)), (std::vector<double>{100, 17}));
}

}  // namespace
}  // namespace kestrune::widgets
