// The prompt pop-up under Xvfb, over plain text widgets standing in for the
// task page's prompt rows: opening after the pointer rests on a row, the
// window's make-up, size and place, the presses and focus losses that close
// it, the write-back on every key release, the read-only look, and the
// clean-up of its commands. The placement reads the pointer, hence the
// suite's name.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.h"
#include "support/test_support.h"
#include "support/tk_focus.h"
#include "support/x11_windows.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/prompt_popup.h"

namespace kestrune::workspace {
namespace {

using namespace std::chrono_literals;

// Drives a PromptPopup with generated Tk events over four text rows and reads the outcome back
// from the widgets and the scheduler. SetUp builds the chain each test uses: the interpreter, the
// rows, the TextPromptRows over them, then the pop-up bound to each row. Timers are manual, so
// nothing opens or closes by delay until a test runs them. A usual test calls open(), which
// generates <Enter>, runs the opening timer and then the placement timers. The hooks read
// editable_, light_ and focus_ when they are called, so a test changes those members before the
// action that should see them.
class PromptPopupPointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    // The fixed window size and the packing of the rows on the right put every row right of the
    // window's middle. The placement test relies on that when it expects the pop-up on the left.
    eval({"wm", "geometry", ".", "1200x800+0+0"});
    eval({"frame", ".rows"});
    eval({"pack", ".rows", "-side", "right", "-padx", 40, "-pady", 40});
    for (int i = 0; i < 4; ++i) {
      const std::string row = ".rows.r" + std::to_string(i);
      eval({"text", row, "-width", 30, "-height", 2});
      eval({"pack", row, "-pady", 6});
      eval({row, "insert", "1.0", "第 " + std::to_string(i) + " 条提示词"});
      // Labels count from 1 while rows count from 0: row 2 carries "03", the number its pop-up's
      // header must show.
      eval({"label", ".rows.n" + std::to_string(i), "-text", "0" + std::to_string(i + 1)});
      eval({"pack", ".rows.n" + std::to_string(i)});
    }
    eval({"button", ".other", "-text", "other"});
    eval({"pack", ".other", "-side", "left"});
    rows_ = std::make_unique<TextPromptRows>(
        *tk_, TextPromptRows::Hooks{
                  .editable = [this] { return editable_; },
                  .refresh_custom_prompt_cache =
                      [this] {
                        // Rebuilt from the row widgets at the moment of the call, so the cache
                        // also shows whether the hook ran before or after a row was written.
                        cache_.clear();
                        for (int i = 0; i < 4; ++i) cache_.push_back(row_text(i));
                      },
                  .update_prompt_summary = [this] { ++summaries_; },
              });
    PromptPopup::Options options;
    options.light = [this] { return light_; };
    options.focus = [this] { return focus_; };
    popup_ = std::make_unique<PromptPopup>(*tk_, timers_, *rows_, options);
    // Binding needs both the row widgets and the pop-up, so it comes last; the update after it
    // gives the widgets real sizes before a test measures them.
    for (int i = 0; i < 4; ++i) popup_->bind_row(i, row(i));
    tk_->update();
  }
  // The pop-up goes first because it was built on the interpreter, the timers and the rows. The
  // null check covers a SetUp that ended before the interpreter was made.
  void TearDown() override {
    popup_.reset();
    if (tk_ && tk_->root_exists()) eval({"destroy", "."});
  }

  std::string eval(const ui::Words& w) { return tk_->eval(w); }
  static std::string row(int i) { return ".rows.r" + std::to_string(i); }
  // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out, so an empty
  // row reads as "".
  std::string row_text(int i) { return eval({row(i), "get", "1.0", "end-1c"}); }
  bool exists(const std::string& w) { return eval({"winfo", "exists", w}) == "1"; }
  int winfo(const char* what, const std::string& w) { return widgets::winfo_int(*tk_, what, w); }

  // The opening timer, run as if 320 ms had passed.
  void fire() {
    const ui::TimerId id = popup_->scheduler().popup_after();
    // An id of 0 means that no opening is pending. A failed assertion here leaves fire() alone,
    // and the calling test goes on.
    ASSERT_NE(id, 0u);
    for (const auto& p : timers_.pending())
      if (p.id == id) {
          EXPECT_EQ(p.delay, 320ms);
        }
    // Runs this one timer by its id; others that are pending, such as a focus check, stay for the
    // test to run.
    ASSERT_TRUE(timers_.run(id));
  }
  void open(int i) {
    eval({"event", "generate", row(i), "<Enter>"});
    fire();
    // The two later placements.
    timers_.run_pending();
    tk_->update();
    ASSERT_FALSE(popup_->window().empty());
  }
  std::string scrollbar_of(const std::string& popup) {
    // Found by its Tk class among the editor frame's children, so the tests need not know its
    // path.
    for (const auto& c : widgets::split_words(eval({"winfo", "children", popup + ".frame.editor_frame"})))
      if (eval({"winfo", "class", c}) == "TScrollbar") return c;
    ADD_FAILURE() << "no scrollbar";
    return "";
  }
  // Pumps Tk until `done`; the cap only ends a test that would otherwise hang.
  template <class F>
  bool pump_until(F done) {
    // Uses the real clock, unlike the manual timers, because Tk itself must work through its
    // events and idle tasks. The condition is asked once more after the loop, so one that comes
    // true at the deadline still counts.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !done() && std::chrono::steady_clock::now() < deadline;) {
      tk_->update();
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Members are destroyed in reverse order, so the interpreter declared first outlives the timers,
  // the rows and the pop-up.
  std::unique_ptr<ui::Tk> tk_;
  ui::ManualTimers timers_;
  std::unique_ptr<TextPromptRows> rows_;
  std::unique_ptr<PromptPopup> popup_;
  bool editable_ = true;
  bool light_ = true;
  // The path of the widget the pop-up is told has the focus; an empty optional stands for the
  // focus being in another application.
  std::optional<std::string> focus_ = ".rows.r0";
  std::vector<std::string> cache_;
  int summaries_ = 0;
};

TEST_F(PromptPopupPointerTest, OpensOnlyAfterThePointerRestsOnARow) {
  eval({"event", "generate", row(2), "<Enter>"});
  ASSERT_EQ(timers_.pending().size(), 1u);
  // Leaving before the delay has passed must cancel the timer itself, not just ignore it later,
  // and no window may have been created in the meantime.
  eval({"event", "generate", row(2), "<Leave>"});
  EXPECT_TRUE(timers_.pending().empty());
  EXPECT_TRUE(popup_->window().empty());
  EXPECT_EQ(eval({"winfo", "children", "."}).find("prompt_popup"), std::string::npos);

  open(2);
  const std::string w = popup_->window();
  EXPECT_EQ(eval({"wm", "overrideredirect", w}), "1");
  EXPECT_EQ(eval({"wm", "transient", w}), ".");
  EXPECT_EQ(eval({w, "cget", "-background"}), "#1473e6");
  EXPECT_EQ(eval({w + ".frame.header", "cget", "-text"}), "提示词 03（可直接修改）");
  EXPECT_EQ(eval({w + ".frame", "cget", "-background"}), "#ffffff");
  const std::string editor = popup_->editor();
  EXPECT_EQ(eval({editor, "get", "1.0", "end-1c"}), row_text(2));
  EXPECT_EQ(eval({editor, "cget", "-background"}), "#f4f5f6");
  EXPECT_EQ(eval({editor, "cget", "-foreground"}), "#20252b");
  EXPECT_EQ(eval({editor, "cget", "-wrap"}), "word");
  EXPECT_EQ(popup_->scheduler().popup_index(), 2u);
  EXPECT_EQ(popup_->scheduler().popup_source(), row(2));

  // Its size and place are those of the rules over this display's numbers.
  const WindowEdges app = window_edges(winfo("rootx", "."), winfo("rooty", "."), winfo("width", "."),
                                       winfo("height", "."));
  // The expected numbers come from the same rule functions the workspace offers, fed with sizes
  // read from this display, since the screen's size depends on where the test runs.
  const int width = prompt_popup_width(text::length(row_text(2)), winfo("width", "."), winfo("screenwidth", "."));
  EXPECT_EQ(winfo("width", w), width);
  EXPECT_EQ(winfo("height", w), 135);
  PopupPlacementInput in;
  // A generated <Enter> does not move the real pointer, so its position has to be read rather than
  // assumed from the row.
  in.pointer_x = winfo("pointerx", ".");
  in.pointer_y = winfo("pointery", ".");
  in.source_x = winfo("rootx", row(2));
  in.source_y = winfo("rooty", row(2));
  in.source_width = winfo("width", row(2));
  in.app = app;
  in.width = width;
  in.height = 135;
  const PopupPosition at = place_prompt_popup(in);
  EXPECT_EQ(winfo("rootx", w), at.x);
  // Checked by hand as well as through the rule: the pop-up's right edge ends 12 pixels before the
  // row's left edge.
  EXPECT_EQ(winfo("rooty", w), at.y);
  // The row stands right of the window's middle: the pop-up goes on its left.
  EXPECT_EQ(at.x, in.source_x - width - 12);
}

TEST_F(PromptPopupPointerTest, PressesAndFocusLossesThatCloseIt) {
  open(1);
  const std::string w = popup_->window();
  // Presses inside the editor and on the row the pop-up belongs to are its own and must leave the
  // same window open.
  eval({"event", "generate", popup_->editor(), "<Button-1>"});
  eval({"event", "generate", row(1), "<Button-1>"});
  EXPECT_EQ(popup_->window(), w);
  // A focus loss while the application still has the focus keeps it.
  eval({"event", "generate", ".", "<FocusOut>"});
  bool check = false;
  // The focus loss closes nothing at once; it schedules a check after 100 ms, which asks where the
  // focus is by then.
  for (const auto& p : timers_.pending()) check |= p.delay == 100ms;
  EXPECT_TRUE(check);
  focus_ = popup_->editor();
  timers_.run_pending();
  EXPECT_EQ(popup_->window(), w);
  // A press on the row's number label closes it, and a pending opening goes
  // with it.
  eval({"event", "generate", row(3), "<Enter>"});
  eval({"event", "generate", ".rows.n1", "<Button-1>"});
  EXPECT_TRUE(popup_->window().empty());
  EXPECT_FALSE(exists(w));
  EXPECT_EQ(popup_->scheduler().popup_after(), 0u);

  // Another application takes the focus: closed by the check.
  open(0);
  eval({"event", "generate", row(0), "<FocusOut>"});
  // The focus is cleared after the event and before the timers run, which shows that the check
  // reads it late.
  focus_.reset();
  timers_.run_pending();
  EXPECT_TRUE(popup_->window().empty());

  open(0);
  eval({"event", "generate", ".other", "<Button-1>"});
  EXPECT_TRUE(popup_->window().empty());
}

TEST_F(PromptPopupPointerTest, EveryKeyReleaseWritesBack) {
  open(3);
  const std::string editor = popup_->editor();
  eval({editor, "delete", "1.0", "end"});
  // Braces, brackets and a dollar sign mean something to Tcl; they must reach the row as plain
  // text, neither evaluated nor escaped.
  eval({editor, "insert", "end", "新的提示词 {带括号} [和方括号] $变量"});
  // Tk sends key events to the window that has the focus, so without holding it the generated
  // release could miss the editor.
  ASSERT_TRUE(testing::hold_focus(*tk_, editor));
  eval({"event", "generate", editor, "<KeyRelease>", "-keysym", "a"});
  EXPECT_EQ(row_text(3), "新的提示词 {带括号} [和方括号] $变量");
  // Equal only if the cache was refreshed after the row was written; the other order would leave
  // the old text at index 3.
  EXPECT_EQ(cache_, (std::vector<std::string>{row_text(0), row_text(1), row_text(2), row_text(3)}));
  EXPECT_EQ(summaries_, 1);
  // Keys that change nothing write back too.
  eval({"event", "generate", editor, "<KeyRelease>", "-keysym", "Left"});
  EXPECT_EQ(summaries_, 2);
  EXPECT_EQ(row_text(3), "新的提示词 {带括号} [和方括号] $变量");
  // Emptied: the row is empty too.
  eval({editor, "delete", "1.0", "end"});
  eval({"event", "generate", editor, "<KeyRelease>", "-keysym", "BackSpace"});
  EXPECT_EQ(row_text(3), "");
  // Closing writes nothing more.
  eval({row(3), "insert", "1.0", "行内修改"});
  popup_->hide();
  EXPECT_EQ(row_text(3), "行内修改");
  EXPECT_EQ(summaries_, 3);
}

TEST_F(PromptPopupPointerTest, ReadOnlyStyleInBothLooks) {
  editable_ = false;
  // Both looks share the same editor colours when read-only; just the frame and the header follow
  // the theme. Each round closes its pop-up so that the next one opens with the changed look.
  for (bool light : {true, false}) {
    light_ = light;
    const std::string before = row_text(2);
    open(2);
    const std::string w = popup_->window();
    const std::string editor = popup_->editor();
    EXPECT_EQ(eval({w + ".frame.header", "cget", "-text"}), "提示词 03（当前风格只读）");
    EXPECT_EQ(eval({w + ".frame", "cget", "-background"}), light ? "#ffffff" : "#292929");
    EXPECT_EQ(eval({w + ".frame.header", "cget", "-foreground"}), light ? "#20252b" : "#f4f6f8");
    EXPECT_EQ(eval({editor, "cget", "-background"}), "#34363a");
    EXPECT_EQ(eval({editor, "cget", "-foreground"}), "#92979d");
    EXPECT_EQ(eval({editor, "cget", "-state"}), "disabled");
    EXPECT_EQ(eval({editor, "get", "1.0", "end-1c"}), before);
    // With no release binding there is no path back to the row, and the disabled state keeps the
    // key press from changing the editor.
    EXPECT_EQ(eval({"bind", editor, "<KeyRelease>"}), "");
    ASSERT_TRUE(testing::hold_focus(*tk_, editor));
    eval({"event", "generate", editor, "<KeyPress>", "-keysym", "x"});
    eval({"event", "generate", editor, "<KeyRelease>", "-keysym", "x"});
    EXPECT_EQ(eval({editor, "get", "1.0", "end-1c"}), before);
    EXPECT_EQ(row_text(2), before);
    EXPECT_EQ(summaries_, 0);
    popup_->hide();
  }
  // Editable in the dark look.
  editable_ = true;
  open(1);
  EXPECT_EQ(eval({popup_->editor(), "cget", "-background"}), "#202020");
  EXPECT_EQ(eval({popup_->editor(), "cget", "-insertbackground"}), "#ffffff");
}

TEST_F(PromptPopupPointerTest, OpeningForADestroyedRowLeavesTheShownOne) {
  open(0);
  const std::string w = popup_->window();
  eval({"event", "generate", row(1), "<Enter>"});
  // The row disappears while its opening is pending. The timer still runs, finds no row to open
  // for, and must neither close row 0's pop-up nor stay registered.
  eval({"destroy", row(1)});
  fire();
  EXPECT_EQ(popup_->window(), w);
  EXPECT_EQ(popup_->scheduler().popup_after(), 0u);
  // Entering another row replaces it 320 ms later.
  eval({"event", "generate", row(2), "<Enter>"});
  fire();
  EXPECT_FALSE(exists(w));
  EXPECT_EQ(popup_->scheduler().popup_index(), 2u);
}

TEST_F(PromptPopupPointerTest, LongPromptsScrollAndWidthsAreMeasuredOnce) {
  std::string long_prompt;
  // Five characters and a space, repeated 1000 times: 6000 characters, but six distinct ones to
  // measure.
  for (int i = 0; i < 1000; ++i) long_prompt += "红色连衣裙 ";
  eval({row(0), "delete", "1.0", "end"});
  eval({row(0), "insert", "1.0", long_prompt});
  open(0);
  const std::string w = popup_->window();
  EXPECT_EQ(winfo("width", w), prompt_popup_width(text::length(long_prompt), winfo("width", "."),
                                                  winfo("screenwidth", ".")));
  // With the main window 800 high this gives 720, unless the screen is lower than 760 and its own
  // limit takes over.
  EXPECT_EQ(winfo("height", w), std::min(std::max(220, winfo("height", ".") - 80), winfo("screenheight", ".") - 40));
  const std::string scroll = scrollbar_of(w);
  // The scrollbar is packed once Tk has laid out the text, so its state is awaited rather than
  // read at once.
  EXPECT_TRUE(pump_until([&] { return eval({"winfo", "manager", scroll}) == "pack"; }));
  // Six distinct characters, each measured once, however long the prompt.
  const size_t measured = popup_->widths_measured();
  EXPECT_EQ(measured, 6u);
  popup_->hide();
  open(0);
  EXPECT_EQ(popup_->widths_measured(), measured);

  // A short prompt: the scrollbar leaves.
  popup_->hide();
  open(1);
  const std::string short_scroll = scrollbar_of(popup_->window());
  EXPECT_TRUE(pump_until([&] { return eval({"winfo", "manager", short_scroll}).empty(); }));
}

TEST_F(PromptPopupPointerTest, MemoisedWidthsEqualMeasuringEveryTime) {
  // Built as a Tcl list so that a family name with spaces stays one element of the font
  // description.
  const std::string font = ui::Obj::list({tk_->ui_font_family(), 11}).str();
  CharWidthCache cache([this](const std::string& f, char32_t c) {
    std::string one;
    text::append_utf8(one, c);
    return std::stoi(eval({"font", "measure", f, one}));
  });
  // Mixes narrow and wide Latin letters, punctuation, Chinese, a full-width letter, an emoji
  // outside the 16-bit range and a tab, so that the cache is tried with widths of many kinds.
  for (char32_t c : text::to_u32("Aa1 ,.提示词ＷiW😀\t")) {
    std::string one;
    text::append_utf8(one, c);
    // The cache never reports less than 1, so a glyph measured as 0 counts as one pixel. Asking
    // twice compares the first answer and the remembered one with the same direct measurement.
    const int direct = std::max(1, std::stoi(eval({"font", "measure", font, one})));
    EXPECT_EQ(cache.width(font, c), direct);
    EXPECT_EQ(cache.width(font, c), direct);
  }
}

TEST_F(PromptPopupPointerTest, ItsCommandsGoWithIt) {
  auto commands = [this] { return widgets::split_words(eval({"info", "commands", "::kestrune::prompt_popup_sync*"})).size(); };
  auto scrollbars = [this] { return widgets::split_words(eval({"info", "commands", "::kestrune::auto_scrollbar*"})).size(); };
  EXPECT_EQ(commands(), 0u);
  // Counted against a baseline instead of zero, so scrollbars that are not the pop-up's do not
  // disturb the result.
  const size_t bars = scrollbars();
  open(0);
  EXPECT_EQ(commands(), 1u);
  popup_->hide();
  // Destroyed pop-ups leave none behind once Tk is idle.
  open(1);
  // Destroys the window behind the pop-up's back, after an earlier one was closed by hide(); the
  // zero below therefore covers both ways of ending.
  eval({"destroy", popup_->window()});
  tk_->update();
  EXPECT_EQ(commands(), 0u);
  EXPECT_EQ(scrollbars(), bars);
  // Destroyed by other means: counts as closed, and a press changes nothing.
  EXPECT_TRUE(popup_->window().empty());
  eval({"event", "generate", ".other", "<Button-1>"});
  open(2);
  EXPECT_FALSE(popup_->window().empty());
}

}  // namespace
}  // namespace kestrune::workspace
