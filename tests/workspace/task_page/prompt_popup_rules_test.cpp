// The prompt pop-up without a display: its width rule, height estimate and
// placement from injected measurements, the memoised character widths, and
// every transition of its scheduling and dismissal with manual timers and a
// stubbed focus query.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "core/text.h"
#include "ui/timers.h"
#include "workspace/task_page/prompt_popup.h"

namespace kestrune::workspace {
namespace {

using namespace std::chrono_literals;

// Length alone picks the first width: up to 80 characters give 500, up to 180 give 620, up to 360
// give 740, anything longer 860. Each step is tested on its last value and on the next one, so an
// off-by-one in a comparison shows.
TEST(PromptPopupSize, WidthByLengthAndCaps) {
  struct Case {
    size_t characters;
    int app_width;
    int screen_width;
    // Expected width once both caps have applied. The window allows its width less 40, the screen
    // its width less 60. With 361 characters a 600 px window turns 860 into 560. The screen cap
    // comes last and has no floor of 420: a 300 px window gives 420, which a 400 px screen still
    // cuts to 340.
    int width;
  };
  const Case cases[] = {
      {0, 1600, 1920, 500},   {80, 1600, 1920, 500},  {81, 1600, 1920, 620},  {180, 1600, 1920, 620},
      {181, 1600, 1920, 740}, {360, 1600, 1920, 740}, {361, 1600, 1920, 860}, {5000, 1600, 1920, 860},
      // The main window caps it (never below 420), then the screen.
      {361, 600, 1920, 560},  {361, 300, 1920, 420},  {81, 300, 1920, 420},   {50, 300, 1920, 420},
      {361, 1600, 700, 640},  {361, 300, 400, 340},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prompt_popup_width(c.characters, c.app_width, c.screen_width), c.width)
        << c.characters << " chars, window " << c.app_width << ", screen " << c.screen_width;
}

// The height is 78 px plus 20 px for each visual line, and at least 135: ten lines give 278, three
// give 138, and two would give 118 and so become 135. The text gets the pop-up's width less 52 px,
// which is where 448 comes from.
TEST(PromptPopupSize, HeightEstimate) {
  // Every character 8 px wide, a line 20 px high: a 500 px pop-up fits 56
  // characters (448 px) on a line.
  auto eight = [](char32_t) { return 8; };
  struct Case {
    std::string content;
    int width;
    int app_height;
    int screen_height;
    // Lines after wrapping, not newlines in the content. Empty content still counts as one line,
    // and nine newlines alone make ten.
    int visual_lines;
    int height;
    // At least 3, otherwise the number of visual lines. The caps on the height do not reduce it:
    // the 5000-character rows keep 50 lines although the pop-up is cut to 920, 220 or 560 px.
    int editor_lines;
  };
  // In the 5000-character rows a line has 808 px and takes 101 characters, so the text needs 50
  // lines, or 1078 px uncapped. A 1000 px window cuts that to 920, a 200 px window to the floor of
  // 220 rather than 120, and a 600 px screen to 560.
  const Case cases[] = {
      {"", 500, 900, 1080, 1, 135, 3},
      {std::string(9, '\n'), 500, 900, 1080, 10, 278, 10},
      {std::string(56, 'a'), 500, 900, 1080, 1, 135, 3},
      {std::string(57, 'a'), 500, 900, 1080, 2, 135, 3},
      {std::string(112, 'a'), 500, 900, 1080, 2, 135, 3},
      {std::string(113, 'a'), 500, 900, 1080, 3, 138, 3},
      // A newline starts afresh: 56 + newline + 56 is two lines.
      {std::string(56, 'a') + "\n" + std::string(56, 'a'), 500, 900, 1080, 2, 135, 3},
      // A narrow pop-up still fills at least 220 px a line (27 characters).
      {std::string(27, 'a'), 240, 900, 1080, 1, 135, 3},
      {std::string(28, 'a'), 240, 900, 1080, 2, 135, 3},
      // Capped by the window (less 80, at least 220) and by the screen (less 40).
      {std::string(5000, 'a'), 860, 1000, 1080, 5000 / 100, 920, 50},
      {std::string(5000, 'a'), 860, 200, 1080, 50, 220, 50},
      {std::string(5000, 'a'), 860, 1000, 600, 50, 560, 50},
  };
  for (const auto& c : cases) {
    const PromptPopupHeight h =
        prompt_popup_height(text::to_u32(c.content), c.width, eight, 20, c.app_height, c.screen_height);
    // The messages print the content's size in bytes, which equals the character count here
    // because the rows hold ASCII only.
    EXPECT_EQ(h.visual_lines, c.visual_lines) << c.content.size() << " chars at " << c.width;
    EXPECT_EQ(h.height, c.height) << c.content.size() << " chars at " << c.width;
    EXPECT_EQ(h.editor_lines, c.editor_lines) << c.content.size() << " chars at " << c.width;
  }
}

TEST(PromptPopupSize, CharactersCountAsCodePointsAndAtLeastOnePixel) {
  // Chinese characters are one character each, however many bytes; a
  // character measured 0 px wide still takes 1.
  const std::u32string chinese = text::to_u32("提示词提示词");
  EXPECT_EQ(chinese.size(), 6u);
  // Four wide characters take 400 of the 448 px and a fifth would need 500, so six characters make
  // two lines. ASCII measures 0 here, which would never wrap if the minimum of 1 px were missing.
  auto wide = [](char32_t c) { return c < 128 ? 0 : 100; };
  // 448 px a line: four 100 px characters, then the next line.
  EXPECT_EQ(prompt_popup_height(chinese, 500, wide, 20, 900, 1080).visual_lines, 2);
  // 449 zero-width characters measure 1 px each: 448 fit, one more wraps.
  EXPECT_EQ(prompt_popup_height(std::u32string(448, U'a'), 500, wide, 20, 900, 1080).visual_lines, 1);
  EXPECT_EQ(prompt_popup_height(std::u32string(449, U'a'), 500, wide, 20, 900, 1080).visual_lines, 2);
}

// The sides are tried in order: left of the row with a 12 px gap, right of it with the same gap,
// then 18 px left of the pointer. A side counts only if the pop-up stays 10 px inside the window.
// For a row at 1000 the left gives 1000 - 12 - 500 = 488; at 621 it gives 109, under the limit of
// 110, so the right is taken: 621 + 300 + 12 = 933.
TEST(PromptPopupPlacement, Cases) {
  const WindowEdges wide = window_edges(100, 100, 1400, 900);  // right 1500, bottom 1000
  const WindowEdges narrow = window_edges(100, 100, 700, 900);
  // Only 400 px wide, less than the pop-up itself, so both margins cannot hold. The limit on the
  // right would give -10; the limit on the left is applied after it and yields 110.
  const WindowEdges tiny = window_edges(100, 100, 400, 900);
  struct Case {
    const char* what;
    WindowEdges app;
    // A row coordinate outside the window is replaced by the pointer's, each axis on its own. With
    // the row at y 40 and the pointer at (1100, 500), y becomes 500 while x still comes from the
    // row: 1000 - 512 = 488.
    int source_x, source_y, source_width, pointer_x, pointer_y;
    PopupPosition at;
  };
  // A pop-up of 500 x 300.
  const Case cases[] = {
      {"room on the left", wide, 1000, 400, 300, 1100, 420, {488, 400}},
      {"just room on the left", wide, 622, 400, 300, 700, 420, {110, 400}},
      {"no room left, room right", wide, 621, 400, 300, 700, 420, {933, 400}},
      {"right edge exactly 10 inside", wide, 300, 400, 678, 350, 420, {990, 400}},
      {"one pixel more: by the pointer", wide, 300, 400, 679, 350, 420, {110, 400}},
      {"room on neither side", narrow, 300, 400, 200, 700, 420, {182, 400}},
      {"room on neither side, pointer far right", narrow, 300, 400, 200, 1000, 420, {290, 400}},
      {"window too narrow: the left side wins", tiny, 200, 400, 100, 400, 420, {110, 400}},
      {"row near the bottom", wide, 1000, 900, 300, 1100, 920, {488, 690}},
      {"row scrolled above the top: the pointer", wide, 1000, 40, 300, 1100, 500, {488, 500}},
      {"pointer near the top too", wide, 1000, 40, 300, 1100, 60, {488, 110}},
      {"row left of the window: the pointer", wide, 40, 400, 300, 1200, 420, {688, 400}},
      {"both edges of the window count as inside", wide, 1500, 1000, 300, 0, 0, {988, 690}},
  };
  for (const auto& c : cases) {
    PopupPlacementInput in;
    in.app = c.app;
    in.source_x = c.source_x;
    in.source_y = c.source_y;
    in.source_width = c.source_width;
    in.pointer_x = c.pointer_x;
    in.pointer_y = c.pointer_y;
    // Every case uses this one size, so the lowest y in the 900 px high windows is 1000 - 10 - 300
    // = 690.
    in.width = 500;
    in.height = 300;
    EXPECT_EQ(place_prompt_popup(in), c.at) << c.what;
  }
  EXPECT_EQ(popup_geometry(500, 135, {388, 240}), "500x135+388+240");
  // The plus sign stays before a negative offset. Tk reads "+-20" as 20 px beyond the left edge of
  // the screen, whereas "-20" would count from the right edge.
  EXPECT_EQ(popup_geometry(500, 135, {-20, 5}), "500x135+-20+5");
}

// A zero or negative size is raised to 1 before it is added to the origin, so right and bottom
// always lie beyond left and top: 10 + 1 = 11 and 20 + 1 = 21.
TEST(PromptPopupPlacement, WindowEdgesAreAtLeastOnePixel) {
  const WindowEdges e = window_edges(10, 20, 0, -5);
  EXPECT_EQ(e.right, 11);
  EXPECT_EQ(e.bottom, 21);
}

// The index counts from zero and the shown number from one. Two digits are a minimum, not a limit,
// so index 99 prints 100.
TEST(PromptPopupHeader, NumberAndMode) {
  EXPECT_EQ(prompt_popup_header(2, false), "提示词 03（当前风格只读）");
  EXPECT_EQ(prompt_popup_header(0, true), "提示词 01（可直接修改）");
  EXPECT_EQ(prompt_popup_header(9, true), "提示词 10（可直接修改）");
  EXPECT_EQ(prompt_popup_header(99, true), "提示词 100（可直接修改）");
}

TEST(PromptPopupWidths, MemoisedEqualsMeasuringEveryTime) {
  std::map<std::pair<std::string, char32_t>, int> calls;
  auto measure = [&calls](const std::string& font, char32_t c) {
    // The font is part of the key because the same character differs between fonts. A space
    // measures 11 in the first font below and 3 in the second, so a cache keyed by character alone
    // would fail the comparison.
    ++calls[{font, c}];
    // Widths that differ by font and character, some 0 (shown as 1).
    return static_cast<int>((c * 7 + font.size() * 3) % 23);
  };
  CharWidthCache cache(measure);
  const std::u32string content = text::to_u32("a prompt 提示词 with repeats, repeats and repeats\n第二行 ✓ 😀");
  for (const std::string font : {"{Noto Sans CJK SC} 11", "{Noto Sans CJK SC} 10 bold"}) {
    // The second and third rounds ask only for widths already stored; they must return the same
    // values without raising the cache's own count.
    for (int round = 0; round < 3; ++round)
      for (char32_t c : content) EXPECT_EQ(cache.width(font, c), std::max(1, measure(font, c))) << int(c);
  }
  // Each character of each font was measured once by the cache (the direct
  // calls of the comparison above add one per look-up).
  std::set<char32_t> distinct(content.begin(), content.end());
  EXPECT_EQ(cache.measured(), 2 * distinct.size());
}

// ---- scheduling and dismissal ----

// A window system of names: rows ".rows.rN" with number labels ".rows.nN",
// pop-ups ".popupK" with an editor ".popupK.editor", a focus that the test
// sets.
class PopupMachine {
 public:
  // The callbacks capture this, so a machine must stay where it was built; the tests keep it local
  // and pass it by reference.
  PopupMachine() {
    for (int i = 0; i < 10; ++i) {
      windows_.insert(row(i));
      windows_.insert(".rows.n" + std::to_string(i));
    }
    PopupWindowSystem w;
    w.exists = [this](const std::string& p) { return windows_.count(p) > 0; };
    w.destroy = [this](const std::string& p) {
      // Counted even if the window is already gone, which is how the transition table notices a
      // second destroy of the same pop-up.
      ++destroyed_[p];
      // The added dot limits the match to real descendants: destroying ".popup1" must not take
      // ".popup10" with it.
      std::erase_if(windows_, [&](const std::string& x) { return x == p || x.starts_with(p + "."); });
    };
    w.inside = [](const std::string& widget, const std::string& ancestor) {
      return widget == ancestor || widget.starts_with(ancestor + ".");
    };
    w.focus = [this] { return focus_; };
    w.build = [this](size_t index, const std::string& source) -> std::optional<std::string> {
      // Numbers are not reused within a machine, so a destroy count belongs to a single pop-up and
      // a replacement can be told from the one before it.
      const std::string popup = ".popup" + std::to_string(++built_);
      windows_.insert(popup);
      windows_.insert(popup + ".editor");
      built_for_.emplace_back(index, source);
      return popup;
    };
    scheduler_ = std::make_unique<PromptPopupScheduler>(timers_, std::move(w));
  }

  static std::string row(int i) { return ".rows.r" + std::to_string(i); }

  // One step of a script.
  void step(const std::string& line) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "enter") {
      scheduler_->schedule(std::stoul(arg), row(std::stoi(arg)));
    } else if (verb == "leave") {
      scheduler_->schedule_hide();
    } else if (verb == "fire") {
      // Only the opening timer runs here; focus checks stay queued for "check". The id is copied
      // first because the scheduler's record of it is cleared when the timer fires.
      const ui::TimerId id = scheduler_->popup_after();
      ASSERT_NE(id, 0u) << "no opening pending";
      for (const auto& p : timers_.pending())
        if (p.id == id) {
          EXPECT_EQ(p.delay, 320ms);
        }
      ASSERT_TRUE(timers_.run(id));
    } else if (verb == "gone") {
      // The scheduler is not told. It can learn of the loss only by asking whether the row exists
      // when the opening fires.
      windows_.erase(row(std::stoi(arg)));
    } else if (verb == "press") {
      // No value stands for a press whose widget is unknown. The "editor" and "popup" arguments
      // read the recorded path, so a script may use them only while a pop-up is recorded.
      std::optional<std::string> widget;
      if (arg == "editor") widget = *scheduler_->popup() + ".editor";
      else if (arg == "popup") widget = *scheduler_->popup();
      else if (arg != "none") widget = arg;
      scheduler_->dismiss_on_click(widget);
    } else if (verb == "focusout") {
      scheduler_->dismiss_on_deactivate();
    } else if (verb == "focus") {
      if (arg == "none") focus_.reset();
      else if (arg == "editor") focus_ = *scheduler_->popup() + ".editor";
      else focus_ = arg;
    } else if (verb == "check") {
      // The focus checks that are due (100 ms after each focus loss).
      std::vector<ui::TimerId> due;
      // The ids are collected before any of them runs, since running a timer changes the pending
      // list being walked.
      for (const auto& p : timers_.pending())
        if (p.delay == 100ms) due.push_back(p.id);
      ASSERT_FALSE(due.empty()) << "no focus check pending";
      for (auto id : due) timers_.run(id);
    } else if (verb == "hide") {
      scheduler_->hide();
    } else if (verb == "kill") {  // the pop-up destroyed by other means
      // This goes around the destroy callback, so nothing is counted and the scheduler's record
      // still names the dead window until it checks for it.
      const std::string p = *scheduler_->popup();
      std::erase_if(windows_, [&](const std::string& x) { return x == p || x.starts_with(p + "."); });
    } else {
      FAIL() << "unknown step " << line;
    }
  }

  // Idle, Pending(i), Showing(i) or Showing(i)+Pending(j).
  std::string state() const {
    // The text is built from the scheduler's answers alone and compared literally. "stale timer"
    // matches no expected state, so an id left behind after its timer has gone fails the case.
    std::string out;
    if (scheduler_->showing()) out = "Showing(" + std::to_string(*scheduler_->popup_index()) + ")";
    const bool pending = scheduler_->popup_after() != 0;
    if (pending) {
      // The pending timer must really be armed.
      bool armed = false;
      for (const auto& p : timers_.pending()) armed |= p.id == scheduler_->popup_after();
      if (!armed) return "stale timer";
      if (!out.empty()) out += "+";
      out += "Pending(" + std::to_string(*scheduler_->pending_index()) + ")";
    }
    return out.empty() ? "Idle" : out;
  }

  PromptPopupScheduler& scheduler() { return *scheduler_; }
  ui::ManualTimers& timers() { return timers_; }
  const std::map<std::string, int>& destroyed() const { return destroyed_; }
  const std::vector<std::pair<size_t, std::string>>& built_for() const { return built_for_; }
  bool exists(const std::string& w) const { return windows_.count(w) > 0; }

 private:
  ui::ManualTimers timers_;
  std::set<std::string> windows_;
  std::optional<std::string> focus_ = ".rows.r0";
  int built_ = 0;
  std::map<std::string, int> destroyed_;
  std::vector<std::pair<size_t, std::string>> built_for_;
  // Declared last so that it is destroyed first, while the timers and the window records its
  // callbacks use still exist.
  std::unique_ptr<PromptPopupScheduler> scheduler_;
};

// A leaving pointer cancels an opening only while nothing shows. Once row 3's pop-up is up, a
// pending opening for row 4 survives both a leave and a return to row 3, and ends by firing, by
// being replaced, or by a close. A press on the source row or inside the pop-up keeps it; the
// row's number label counts as outside.
TEST(PromptPopupScheduling, TransitionTable) {
  struct Case {
    const char* from_script;  // steps that reach the starting state, ';' between
    const char* from;
    const char* event;        // the event's steps
    const char* to;
  };
  const Case cases[] = {
      {"", "Idle", "enter 3", "Pending(3)"},
      {"enter 3", "Pending(3)", "leave", "Idle"},
      {"enter 3", "Pending(3)", "fire", "Showing(3)"},
      {"enter 3", "Pending(3)", "gone 3;fire", "Idle"},
      {"enter 3", "Pending(3)", "enter 4", "Pending(4)"},
      {"enter 3;fire", "Showing(3)", "enter 3", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "leave", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "enter 3;leave;enter 3", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "enter 4", "Showing(3)+Pending(4)"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "leave", "Showing(3)+Pending(4)"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "enter 3", "Showing(3)+Pending(4)"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "enter 5", "Showing(3)+Pending(5)"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "fire", "Showing(4)"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "gone 4;fire", "Showing(3)"},
      // Presses.
      {"enter 3;fire", "Showing(3)", "press .page.button", "Idle"},
      {"enter 3;fire", "Showing(3)", "press none", "Idle"},
      {"enter 3;fire", "Showing(3)", "press .rows.n3", "Idle"},
      {"enter 3;fire", "Showing(3)", "press .rows.r4", "Idle"},
      {"enter 3;fire", "Showing(3)", "press editor", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "press popup", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "press .rows.r3", "Showing(3)"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "press .page", "Idle"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "press editor", "Showing(3)+Pending(4)"},
      // Focus losses.
      {"enter 3;fire", "Showing(3)", "focusout;focus none;check", "Idle"},
      {"enter 3;fire", "Showing(3)", "focusout;focus editor;check", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "focusout;focus .rows.r5;check", "Showing(3)"},
      {"enter 3;fire", "Showing(3)", "focusout;focusout;focus none;check", "Idle"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "focusout;focus none;check", "Idle"},
      // The other operations' close.
      {"enter 3", "Pending(3)", "hide", "Idle"},
      {"enter 3;fire", "Showing(3)", "hide", "Idle"},
      {"enter 3;fire;enter 4", "Showing(3)+Pending(4)", "hide", "Idle"},
      {"", "Idle", "hide;hide", "Idle"},
      // Presses and focus losses change nothing while nothing shows.
      {"", "Idle", "press .page;focusout;focus none;check", "Idle"},
      {"enter 3", "Pending(3)", "press .page", "Pending(3)"},
      {"enter 3", "Pending(3)", "focusout;focus none;check", "Pending(3)"},
      // A pop-up destroyed by other means counts as not showing.
      {"enter 3;fire;kill", "Idle", "press .page", "Idle"},
      {"enter 3;fire;kill", "Idle", "enter 3", "Pending(3)"},
      {"enter 3;fire;kill", "Idle", "enter 3;fire", "Showing(3)"},
      {"enter 3;fire;kill", "Idle", "enter 3;leave", "Idle"},
  };
  auto run = [](PopupMachine& m, const std::string& script) {
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line, ';'))
      if (!line.empty()) m.step(line);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " --" + c.event + "--> " + c.to);
    PopupMachine m;
    run(m, c.from_script);
    // Stops at a wrong starting state, so a broken setup is not mistaken for a wrong transition.
    ASSERT_EQ(m.state(), c.from);
    run(m, c.event);
    EXPECT_EQ(m.state(), c.to);
    // Whatever happened, no window was destroyed twice and no cleared
    // record names a window.
    for (const auto& [w, n] : m.destroyed()) EXPECT_EQ(n, 1) << w;
    if (!m.scheduler().popup()) {
      EXPECT_FALSE(m.scheduler().popup_index());
      EXPECT_FALSE(m.scheduler().popup_source());
    }
  }
}

TEST(PromptPopupScheduling, OpeningRecordsAndReplaces) {
  PopupMachine m;
  m.step("enter 3");
  m.step("fire");
  EXPECT_EQ(m.scheduler().popup(), ".popup1");
  EXPECT_EQ(m.scheduler().popup_index(), 3u);
  EXPECT_EQ(m.scheduler().popup_source(), PopupMachine::row(3));
  // Row 4's opening closes row 3's pop-up before it builds its own.
  m.step("enter 4");
  m.step("fire");
  EXPECT_FALSE(m.exists(".popup1"));
  EXPECT_EQ(m.scheduler().popup(), ".popup2");
  EXPECT_EQ(m.scheduler().popup_source(), PopupMachine::row(4));
  EXPECT_EQ(m.built_for().size(), 2u);
  // A leaving pointer cancels the pending timer itself.
  m.step("hide");
  // The hide before this is needed: with a pop-up showing, the leave below would keep the pending
  // opening instead of cancelling it.
  m.step("enter 5");
  const ui::TimerId id = m.scheduler().popup_after();
  m.step("leave");
  EXPECT_EQ(m.timers().cancelled().back(), id);
  EXPECT_TRUE(m.timers().pending().empty());
}

// The row is checked before the old pop-up is closed. In the reverse order a vanished row 4 would
// take row 3's pop-up away and put nothing in its place.
TEST(PromptPopupScheduling, OpeningForAGoneRowLeavesTheShownPopUp) {
  PopupMachine m;
  m.step("enter 3");
  m.step("fire");
  m.step("enter 4");
  m.step("gone 4");
  m.step("fire");
  EXPECT_TRUE(m.exists(".popup1"));
  EXPECT_EQ(m.scheduler().popup_after(), 0u);
  EXPECT_EQ(m.built_for().size(), 1u);
}

TEST(PromptPopupScheduling, TimersOutliveTheScheduler) {
  ui::ManualTimers timers;
  // The destroy, inside and focus callbacks stay empty, and calling an empty std::function throws,
  // so this scenario must get by without them.
  PopupWindowSystem w;
  w.exists = [](const std::string&) { return true; };
  w.build = [](size_t, const std::string&) -> std::optional<std::string> {
    ADD_FAILURE() << "built after the scheduler ended";
    return std::nullopt;
  };
  {
    PromptPopupScheduler s(timers, w);
    s.schedule(1, ".r1");
    s.dismiss_on_deactivate();
  }
  // The two are the opening and the focus check. Both are still queued after the scheduler's end
  // and do run, so their callbacks must notice by themselves that it is gone.
  EXPECT_EQ(timers.run_pending(), 2u);
}

}  // namespace
}  // namespace kestrune::workspace
