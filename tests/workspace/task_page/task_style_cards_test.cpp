// The style strip's cards under Xvfb with recording hooks: the grid cells
// after layouts, the update sequence of a click in its order with every card
// repainted, selection sequences in both modes, hover looks in both looks
// read back with itemcget, the tiles (stacking order while a tile is on its
// way, one decode per file for the strip's life, files that are missing,
// corrupt or outside the picture folders), and rebuilt cards leaving no
// commands behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "images/image_fixtures.h"
#include "workspace/task_page/task_params_rules.h"
#include "workspace/task_page/task_rules_appliers.h"
#include "workspace/task_page/task_style_cards.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using workspace::StyleSelection;
using workspace::TaskStyleCards;

// The stand-in main window, recording which card each rounded shape is
// drawn on.
class CardHost : public testing::StandInWindow {
 public:
  // A repaint draws two frames on a card, and only the one that starts at x 1 is logged, which
  // gives one line per repaint. The drawing then goes on to the application's own version, so the
  // canvas holds real items for the tests to read.
  std::string canvas_round_rect(const std::string& canvas, double x1, double y1, double x2, double y2, double radius,
                                const std::string& fill, const std::string& outline) override {
    if (x1 == 1) log.push_back("paint " + canvas);
    return WorkspaceApp::canvas_round_rect(canvas, x1, y1, x2, y2, radius, fill, outline);
  }
  // Paints and hook calls share this one list, which is what lets a test check their order against
  // each other.
  std::vector<std::string> log;
};

// A PNG of `w` x `h` in one colour.
void write_png(const fs::path& file, int w, int h) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the file is complete when
  // the function returns.
  std::ofstream(file, std::ios::binary) << testing::png_of(testing::solid(w, h, {200, 40, 40}));
}

// A style strip on a plain frame, without the task page around it. The hooks stand in for the
// page: most write their name to the host's log, and the prompt rows and their cache are members
// that the tests set and read directly.
class TaskStyleCardsTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<CardHost>();
    // The plain pointer is kept for access to the log, which the window's base type does not
    // offer, and is taken before ownership moves to window_.
    host_ = host.get();
    window_ = std::move(host);
    frame_ = ".strip";
    eval({"frame", frame_, "-width", 900, "-height", 600});
    eval({"grid", frame_, "-row", 0, "-column", 0, "-sticky", "nw"});
    // The strip takes its selection and mode from these variables, so they are set before it is
    // made: the custom style, in single mode.
    window_->vars.set(workspace::TASK_STYLE_VAR, "0");
    window_->vars.set(workspace::TASK_STYLE_SELECT_MODE_VAR, "单选");
    for (int i = 0; i < 6; ++i) styles_.push_back({"风格" + std::to_string(i), std::nullopt, ""});
    workspace::TaskStyleCardsHooks h;
    // The styles are handed out on request, so a test can change styles_ and then rebuild to see
    // the change.
    h.styles = [this] { return styles_; };
    h.entrance_id = [] { return std::string("pattern_remix"); };
    h.asset_path = [this](std::string_view relative) { return window_->catalogue->asset_path(relative); };
    h.bind_wheel = [this](const std::string&) { host_->log.push_back("wheel"); };
    h.hide_prompt_popup = [this] { host_->log.push_back("hide_prompt_popup"); };
    h.custom_prompt_values = [this] {
      host_->log.push_back("custom_prompt_values");
      return rows_;
    };
    // The return type is written out because a lambda would otherwise deduce a plain vector and
    // return a copy. The strip has to write into the test's own cache. Access to it is not logged,
    // so it is absent from the expected sequences.
    h.custom_prompt_cache = [this]() -> std::vector<std::string>& { return cache_; };
    h.saved_prompts_for_current = [this] {
      host_->log.push_back("saved_prompts_for_current");
      return std::vector<std::string>{"saved"};
    };
    // Only the number of boxes is logged. The values replace rows_, so the next
    // custom_prompt_values hook returns what was last set here, as real rows would.
    h.set_prompt_boxes = [this](const std::vector<std::string>& v) {
      host_->log.push_back("set_prompt_boxes " + std::to_string(v.size()));
      rows_ = v;
    };
    h.update_custom_prompt_state = [this] { host_->log.push_back("update_custom_prompt_state"); };
    h.update_one_click_prompt_mode_state = [this] { host_->log.push_back("update_one_click_prompt_mode_state"); };
    h.update_task_prompt_summary = [this] { host_->log.push_back("update_task_prompt_summary"); };
    h.schedule_layout_task_params = [this] { host_->log.push_back("schedule_layout_task_params"); };
    cards_ = std::make_unique<TaskStyleCards>(*window_, frame_, std::move(h));
  }
  void TearDown() override {
    // The strip goes before the fixture's teardown, while the window it was built on still exists.
    cards_.reset();
    testing::WorkspaceFixture::TearDown();
  }

  // The canvas lists its items in stacking order, lowest first. Index 0 is therefore the outer
  // frame and the last item is the mark, and the tests rely on these positions.
  std::vector<std::string> items(const std::string& card) { return widgets::split_words(eval({card, "find", "all"})); }
  std::string item_option(const std::string& card, size_t item, const std::string& option) {
    // With at(), a card that has fewer items than expected throws instead of reading past the end
    // of the list.
    return eval({card, "itemcget", items(card).at(item), option});
  }
  std::vector<std::string> paints(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log)
      if (line.rfind("paint ", 0) == 0) out.push_back(line.substr(6));
    return out;
  }
  std::vector<std::string> without_paints(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log)
      if (line.rfind("paint ", 0) != 0) out.push_back(line);
    return out;
  }
  StyleSelection selection() { return cards_->selection(); }

  CardHost* host_ = nullptr;
  std::string frame_;
  std::vector<catalog::TaskStyleDefinition> styles_;
  // Ten blank rows, as on a page where nothing has been typed.
  std::vector<std::string> rows_ = std::vector<std::string>(10);
  std::vector<std::string> cache_;
  std::unique_ptr<TaskStyleCards> cards_;
};

TEST_F(TaskStyleCardsTest, GridCellsFollowTheWidth) {
  // The six styles of the setup stay and four more are added, enough for the cards to need two
  // rows even at eight columns.
  styles_.resize(10, {"更多", std::nullopt, ""});
  cards_->rebuild(10);
  ASSERT_EQ(cards_->cards().size(), 10u);
  // As made: one row, each card in its own column.
  for (size_t i = 0; i < 10; ++i) {
    auto info = grid_info(cards_->cards()[i]);
    EXPECT_EQ(info["-row"], "0");
    EXPECT_EQ(info["-column"], std::to_string(i));
    EXPECT_EQ(info["-padx"], "3");
    EXPECT_EQ(info["-pady"], "4");
  }
  struct Case {
    int width;
    int columns;
  };
  // The widths lie on the edges where a column is added. In this table n columns begin at 216 * n
  // + 6: 437 still gives one, 438 gives two and 1734 gives eight. Eight is also the most, as 4000
  // shows.
  for (const Case& c : std::vector<Case>{{437, 1}, {438, 2}, {654, 3}, {870, 4}, {1086, 5}, {1302, 6}, {1518, 7},
                                         {1734, 8}, {4000, 8}}) {
    cards_->layout_task_style_cards(c.width);
    for (size_t i = 0; i < 10; ++i) {
      auto info = grid_info(cards_->cards()[i]);
      // Cards fill the rows from left to right. With three columns card 7 lands in row 7 / 3 = 2
      // and column 7 % 3 = 1.
      EXPECT_EQ(info["-row"], std::to_string(i / c.columns)) << c.width << " card " << i;
      EXPECT_EQ(info["-column"], std::to_string(i % c.columns)) << c.width << " card " << i;
    }
  }
  // Without an event a tiny strip counts as 200 px: one column.
  eval({frame_, "configure", "-width", 20});
  // Without this the frame would grow to fit its cards, and the width of 20 set above would not
  // last.
  eval({"grid", "propagate", frame_, 0});
  settle();
  host_->log.clear();
  // Called without a width, the layout has to measure the strip itself.
  cards_->layout_task_style_cards();
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(grid_info(cards_->cards()[i])["-row"], std::to_string(i));
  EXPECT_TRUE(paints(host_->log).empty()) << "a layout does not repaint";
  EXPECT_EQ(eval({cards_->cards()[0], "cget", "-background"}), "#1b1b1b");
}

// A layout can be asked for before the first rebuild, when there are no cards to place.
TEST_F(TaskStyleCardsTest, LayoutWithoutCardsDoesNothing) {
  cards_->layout_task_style_cards(900);
  EXPECT_TRUE(cards_->cards().empty());
}

TEST_F(TaskStyleCardsTest, AClickRunsTheUpdateSequenceInOrderAndRepaintsEveryCard) {
  cards_->rebuild(6);
  rows_ = {"a", "", "", "", "", "", "", "", "", ""};
  // Whatever the rebuild logged is dropped, so the list holds the click alone.
  host_->log.clear();
  // The custom style is still current at this point, so its rows are read and kept before they are
  // replaced. Style 2 has no prompt of its own, which is why no boxes are set.
  cards_->select_task_style(2);
  EXPECT_EQ(without_paints(host_->log),
            (std::vector<std::string>{"hide_prompt_popup", "custom_prompt_values", "set_prompt_boxes 0",
                                      "update_custom_prompt_state", "update_one_click_prompt_mode_state",
                                      "update_task_prompt_summary", "schedule_layout_task_params"}));
  // Every card repainted once, in order, between the rows and the states.
  EXPECT_EQ(paints(host_->log), cards_->cards());
  // The six paints take six entries in a row. The entry before the first is the step before
  // painting, and the entry six further on is the first step after it.
  const auto first_paint = std::find(host_->log.begin(), host_->log.end(), "paint " + cards_->cards()[0]);
  EXPECT_EQ(*(first_paint - 1), "set_prompt_boxes 0");
  EXPECT_EQ(*(first_paint + 6), "update_custom_prompt_state");
  EXPECT_EQ(cache_, (std::vector<std::string>{"a", "", "", "", "", "", "", "", "", ""}))
      << "the custom style's rows are kept aside";
  EXPECT_EQ(window_->vars.get(workspace::TASK_STYLE_VAR), "2");
  // Item 0 is the outer frame, whose fill serves as the border colour: blue for the selected card,
  // grey for the rest.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(item_option(cards_->cards()[i], 0, "-fill"), i == 2 ? "#1473e6" : "#414141") << i;

  // The same card again still runs the whole sequence; the rows are not kept
  // (another style was current).
  host_->log.clear();
  cards_->select_task_style(2);
  EXPECT_EQ(without_paints(host_->log),
            (std::vector<std::string>{"hide_prompt_popup", "set_prompt_boxes 0", "update_custom_prompt_state",
                                      "update_one_click_prompt_mode_state", "update_task_prompt_summary",
                                      "schedule_layout_task_params"}));
  // Back to the custom style: its kept rows.
  host_->log.clear();
  cards_->select_task_style(0);
  // Entry 0 hides the popup. As another style was current, no rows are read in between, and the
  // ten kept rows come back directly.
  EXPECT_EQ(without_paints(host_->log)[1], "set_prompt_boxes 10");
  EXPECT_EQ(rows_[0], "a");
}

TEST_F(TaskStyleCardsTest, TheCustomStyleWithNothingKeptBringsTheSavedPrompts) {
  cards_->rebuild(6);
  // The custom style is current, so the click first reads these empty rows and keeps them. With
  // nothing in the cache it then turns to the saved prompts, the third entry after the popup and
  // the reading.
  rows_.clear();  // a page without rows
  host_->log.clear();
  cards_->select_task_style(0);
  EXPECT_EQ(without_paints(host_->log)[2], "saved_prompts_for_current");
  EXPECT_EQ(rows_, std::vector<std::string>{"saved"});
}

// In the multiple mode a click adds a card or takes it out again, but the last one cannot be taken
// out. The custom style, 0, does not combine with others: choosing it drops them, and choosing
// another drops it. Choosing a mode reduces the selection to the current card.
TEST_F(TaskStyleCardsTest, SelectionSequencesKeepTheirRulesInBothModes) {
  cards_->rebuild(6);
  struct Step {
    enum { click, mode } kind;
    long long value;            // the card clicked
    const char* mode_text;      // the mode chosen
    // The indices are in the order of the clicks and not sorted, so 2, 5 and 3 stay in that order.
    // When the current card is taken out, the last one left becomes current.
    std::vector<long long> selected;
    long long current;
  };
  // The steps build on each other, so one inserted in the middle changes what the later ones must
  // expect. After 4, 1 and 3 the single mode keeps only 3, the current card. The final step
  // chooses the multiple mode again and cuts 5 and 2 down to 2.
  const std::vector<Step> steps = {
      {Step::mode, 0, "多选", {0}, 0},        {Step::click, 2, nullptr, {2}, 2},
      {Step::click, 5, nullptr, {2, 5}, 5},   {Step::click, 3, nullptr, {2, 5, 3}, 3},
      {Step::click, 5, nullptr, {2, 3}, 3},   {Step::click, 3, nullptr, {2}, 2},
      {Step::click, 2, nullptr, {2}, 2},      {Step::click, 5, nullptr, {2, 5}, 5},
      {Step::click, 0, nullptr, {0}, 0},      {Step::click, 4, nullptr, {4}, 4},
      {Step::click, 1, nullptr, {4, 1}, 1},   {Step::click, 3, nullptr, {4, 1, 3}, 3},
      {Step::mode, 0, "单选", {3}, 3},        {Step::click, 5, nullptr, {5}, 5},
      {Step::mode, 0, "多选", {5}, 5},        {Step::click, 2, nullptr, {5, 2}, 2},
      {Step::mode, 0, "多选", {2}, 2},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    host_->log.clear();
    if (s.kind == Step::mode) {
      window_->vars.set(workspace::TASK_STYLE_SELECT_MODE_VAR, s.mode_text);
      cards_->change_task_style_select_mode();
      // A change of mode runs the summary only. The prompt rows and the popup are left alone,
      // while the cards are still repainted, as the check further down shows.
      EXPECT_EQ(without_paints(host_->log), std::vector<std::string>{"update_task_prompt_summary"}) << k;
    } else {
      cards_->select_task_style(s.value);
    }
    const std::string mode = window_->vars.get(workspace::TASK_STYLE_SELECT_MODE_VAR);
    EXPECT_EQ(cards_->task_selected_style_indices(), s.selected) << "step " << k;
    EXPECT_EQ(selection().current, s.current) << "step " << k;
    // An empty text means that the selection obeys the rules of the mode. It is asked after each
    // step, so a state broken on the way is noticed even if later steps would hide it.
    EXPECT_EQ(workspace::selection_fault(selection(), mode), "") << "step " << k;
    EXPECT_EQ(paints(host_->log).size(), 6u) << "every card repainted, step " << k;
    // The marks show the selection.
    for (long long i = 0; i < 6; ++i) {
      const bool on = std::find(s.selected.begin(), s.selected.end(), i) != s.selected.end();
      // The mark is drawn last and is therefore reached from the end of the list. A fixed index
      // would not do, since card 0 carries a disc and a "+" that the others lack.
      EXPECT_EQ(item_option(cards_->cards()[static_cast<size_t>(i)], items(cards_->cards()[i]).size() - 1, "-outline"),
                on ? "#1473e6" : "#8c98a5")
          << "step " << k << " card " << i;
    }
  }
}

// A selected card keeps its blue border whether or not the pointer is over it, and hovering
// changes only its fill. On an unselected card both border and fill change.
TEST_F(TaskStyleCardsTest, HoverLooksInBothLooks) {
  cards_->rebuild(3);
  cards_->select_task_style(1);
  struct Case {
    const char* theme;
    size_t card;
    bool hover;
    const char* border;
    const char* fill;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"dark", 2, true, "#5b6672", "#353535", "#f4f6f8"},  {"dark", 2, false, "#414141", "#292929", "#f4f6f8"},
      {"dark", 1, true, "#1473e6", "#353535", "#f4f6f8"},  {"dark", 1, false, "#1473e6", "#292929", "#f4f6f8"},
      {"light", 2, true, "#9eb3c5", "#ffffff", "#20252b"}, {"light", 2, false, "#cbd2d9", "#f7f7f7", "#20252b"},
      {"light", 1, true, "#1473e6", "#ffffff", "#20252b"}, {"light", 1, false, "#1473e6", "#f7f7f7", "#20252b"},
  };
  for (const Case& c : cases) {
    // The theme is only assigned here. The card takes on the new look when its binding repaints
    // it.
    window_->theme = c.theme;
    const std::string& card = cards_->cards()[c.card];
    // The card's own bindings, as the pointer would run them.
    window_->tk().eval_script(eval({"bind", card, c.hover ? "<Enter>" : "<Leave>"}));
    const auto all = items(card);
    ASSERT_EQ(all.size(), 4u) << "frame, frame, name, mark (no thumbnail installed)";
    EXPECT_EQ(item_option(card, 0, "-fill"), c.border) << c.theme << c.card << c.hover;
    EXPECT_EQ(item_option(card, 1, "-fill"), c.fill) << c.theme << c.card << c.hover;
    EXPECT_EQ(item_option(card, 2, "-fill"), c.name) << c.theme << c.card << c.hover;
    // The mark of an unselected card is filled with the card's own colour, so it looks like an
    // empty ring and has to follow the hover fill.
    EXPECT_EQ(item_option(card, 3, "-fill"), c.card == 1 ? "#1473e6" : c.fill) << c.theme << c.card << c.hover;
  }
  // A click on the hovered selected card paints it in its pointer-away look.
  window_->theme = "dark";
  window_->tk().eval_script(eval({"bind", cards_->cards()[1], "<Enter>"}));
  window_->tk().eval_script(eval({"bind", cards_->cards()[1], "<Button-1>"}));
  // Hovering had raised the fill to #353535. The click repaints the cards without a hover look, so
  // the value is the resting one although no leave event has come.
  EXPECT_EQ(item_option(cards_->cards()[1], 1, "-fill"), "#292929");
}

TEST_F(TaskStyleCardsTest, TilesKeepTheStackingOrderAndAreDecodedOncePerFile) {
  const fs::path assets = window_->paths.persistent_assets;
  write_png(assets / "styles" / "wide.png", 400, 100);
  // This file really exists, so card 5 goes without a picture because of where the file lies and
  // not because it is missing.
  write_png(window_->tmp / "outside.png", 40, 40);
  fs::create_directories(assets / "styles");
  std::ofstream(assets / "styles" / "broken.png") << "not a picture";
  styles_ = {
      {"自定义", std::string("styles/wide.png"), ""},  // card 0: the "+" whatever it names
      {"宽图", std::string("styles/wide.png"), ""},
      {"反斜杠", std::string("styles\\wide.png"), ""},
      {"缺图", std::string("styles/none.png"), ""},
      {"坏图", std::string("styles/broken.png"), ""},
      {"界外", std::string("../../outside.png"), ""},
  };
  cards_->rebuild(6);
  const auto& cards = cards_->cards();
  // Card 0: frame, frame, disc, "+", name, mark.
  ASSERT_EQ(items(cards[0]).size(), 6u);
  EXPECT_EQ(item_option(cards[0], 2, "-fill"), "#d96f3f");
  EXPECT_EQ(item_option(cards[0], 3, "-text"), "+");
  // While the tile is on its way its item already lies under the name.
  for (size_t i : {1, 2}) {
    // The five items are frame, frame, picture, name and mark. The picture item is made at once
    // and left without an image, so the picture does not cover the name when it arrives later.
    ASSERT_EQ(items(cards[i]).size(), 5u);
    EXPECT_EQ(eval({cards[i], "type", items(cards[i])[2]}), "image");
    EXPECT_EQ(item_option(cards[i], 2, "-image"), "");
    EXPECT_EQ(eval({cards[i], "coords", items(cards[i])[2]}), "9.0 9.0");
  }
  // Missing, and outside the picture folders: no picture item.
  EXPECT_EQ(items(cards[3]).size(), 4u);
  EXPECT_EQ(items(cards[5]).size(), 4u);
  // The two spellings of wide.png count as one file and the broken picture as a second. The
  // missing file and the one outside do not start a decode.
  EXPECT_EQ(cards_->tiles().decodes_started(), 2u) << "both spellings share one decode; the broken file the other";

  // A decoded tile reaches the canvas only when the window's queue is drained, so the test keeps
  // draining until the image has a name. It is asserted because the checks below query that image.
  ASSERT_TRUE(window_->drain_until([&] { return !item_option(cards[1], 2, "-image").empty(); }));
  // The broken file has to be finished with as well before its card is checked. One stored tile
  // together with an empty queue is taken as the sign of that.
  window_->drain_until([&] { return cards_->tiles().size() == 1 && window_->drain() == 0; });
  const std::string photo = item_option(cards[1], 2, "-image");
  // Both cards show the very same Tk image, not two equal ones.
  EXPECT_EQ(item_option(cards[2], 2, "-image"), photo);
  EXPECT_EQ(eval({"image", "width", photo}), "192");
  EXPECT_EQ(eval({"image", "height", photo}), "192");
  // The 400 x 100 picture lies as a 192 x 48 strip on white, corners clear.
  EXPECT_EQ(eval({photo, "get", 96, 20}), "255 255 255");
  EXPECT_EQ(eval({photo, "get", 96, 96}), "200 40 40");
  EXPECT_EQ(eval({photo, "transparency", "get", 0, 0}), "1");
  EXPECT_EQ(eval({photo, "transparency", "get", 96, 96}), "0");

  // Repaints, a changed file on disk and a theme change decode nothing new.
  write_png(assets / "styles" / "wide.png", 100, 400);
  window_->theme = "light";
  cards_->paint_all();
  cards_->paint_all();
  window_->drain();
  EXPECT_EQ(cards_->tiles().decodes_started(), 2u);
  EXPECT_EQ(item_option(cards[1], 2, "-image"), photo);
  EXPECT_EQ(items(cards[4]).size(), 4u) << "a broken file shows no picture";
}

TEST_F(TaskStyleCardsTest, RebuiltCardsLeaveNoCommandsBehind) {
  // Callbacks are registered as Tcl commands in this namespace, so counting them shows whether
  // destroyed widgets left any behind.
  auto commands_now = [this] { return widgets::split_words(eval({"info", "commands", "::kestrune::*"})).size(); };
  cards_->rebuild(6);
  // This is a copy, because cards() describes the new cards after a rebuild and the old paths are
  // still needed.
  const auto first = cards_->cards();
  const auto commands = commands_now();
  styles_.resize(3);
  cards_->rebuild(3);
  cards_->rebuild(3);
  // None of the old paths may exist, even though three cards are there again, so rebuilt cards
  // have to be given new paths.
  for (const auto& card : first) EXPECT_EQ(eval({"winfo", "exists", card}), "0");
  EXPECT_EQ(cards_->cards().size(), 3u);
  // Three cards have to leave the same number of commands as six did, so the number must not
  // depend on how many cards there are or how often they were rebuilt.
  EXPECT_EQ(commands_now(), commands);
  cards_.reset();
  EXPECT_EQ(commands_now(), commands - 2) << "the strip's own commands go with it";
}

}  // namespace
}  // namespace kestrune
