// The shell's rules without a display: sizes, grid, wheel, widget walk, card
// routes and header flags.
#include "workspace/shell/shell_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalog/builtin_tables.h"

namespace kestrune::workspace {
namespace {

// The minimum is 60% of the given width, rounded down, then held between 540 and 900. At 1499 the
// share is 899.4, which gives 899; at 899 it is 539.4, so the floor of 540 applies.
TEST(EditorColumnMinimum, SixtyPercentWithin540And900) {
  const std::pair<int, int> cases[] = {{0, 540},    {800, 540},  {899, 540},  {1000, 600},
                                       {1499, 899}, {1500, 900}, {1501, 900}, {2400, 900}};
  for (auto [width, minimum] : cases) EXPECT_EQ(editor_column_minimum(width), minimum) << width;
}

TEST(HomeColumns, ByHomeWidthWithTheFloorAndTheCeiling) {
  // The pairs straddle each step: the first extra column comes at 788 px and each later one needs
  // 390 px more (1178, 1568, 1958, 2348). Below the first step, even at width 0, one column
  // remains, so a division by the count stays valid; beyond six the count stops growing.
  const std::pair<int, int> cases[] = {{0, 1},    {1, 1},    {787, 1},  {788, 2},  {1177, 2}, {1178, 3},
                                       {1567, 3}, {1568, 4}, {1957, 4}, {1958, 5}, {2347, 5}, {2348, 6},
                                       {9000, 6}};
  for (auto [width, columns] : cases) EXPECT_EQ(home_columns(width), columns) << width;
  // Six cards at 1600 px: cards 0 to 3 in row 0, cards 4 and 5 in row 1.
  const int columns = home_columns(1600);
  EXPECT_EQ(card_cell(3, columns), (GridCell{0, 3}));
  EXPECT_EQ(card_cell(4, columns), (GridCell{1, 0}));
  EXPECT_EQ(card_cell(5, columns), (GridCell{1, 1}));
  EXPECT_EQ(card_cell(6, 6), (GridCell{1, 0})) << "a seventh card starts row 1";
}

// The box is the canvas less 4 px each way, so 380 x 155 leaves 376 x 151. The smaller of the two
// ratios scales both sides: 151/310 turns 760 into 370.2, rounded to 370. After the light trim,
// 151/308 turns 758 into 371.6, rounded to 372.
TEST(CardPicture, FitsTheMarginBoxWithTheLightTrim) {
  struct Case {
    int width, height, canvas_width, canvas_height;
    bool light;
    PixelSize expected;
  };
  const Case cases[] = {
      {760, 310, 380, 155, false, {370, 151}},  // mapped card, dark: whole picture
      {760, 310, 380, 155, true, {372, 151}},   // light: 758 x 308 first
      {2, 400, 380, 155, true, {1, 151}},       // not wider than 2 px: not trimmed
      {3, 3, 380, 155, true, {151, 151}},       // trimmed to 1 x 1, then enlarged
      {760, 310, 1, 1, false, {6, 2}},          // unmapped: measured 10 x 10, box 6 x 6
      {100, 100, 0, 0, false, {6, 6}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(card_picture_size(c.width, c.height, c.canvas_width, c.canvas_height, c.light), c.expected)
        << c.width << "x" << c.height << (c.light ? " light" : " dark");
  // The trim on its own takes 2 px off both dimensions and only when the light flag is set, so a
  // failure here separates the trim from the scaling above.
  EXPECT_EQ(trimmed_size(3, 3, true), (PixelSize{1, 1}));
  EXPECT_EQ(trimmed_size(3, 3, false), (PixelSize{3, 3}));
}

TEST(SloganBox, FitsUpAndDown) {
  // Each pair is a picture and its fitted size. The tighter side decides: 740 x 340 is limited by
  // the width, 148/740 = 0.2, giving 148 x 68, while 200 x 400 is limited by the height. The last
  // picture is half the box and is doubled.
  const std::pair<PixelSize, PixelSize> cases[] = {
      {{300, 300}, {148, 148}}, {{200, 400}, {85, 170}}, {{740, 340}, {148, 68}}, {{74, 85}, {148, 170}}};
  for (auto [picture, expected] : cases)
    EXPECT_EQ(imaging::fit_inside(picture.width, picture.height, SLOGAN_BOX.width, SLOGAN_BOX.height), expected)
        << picture.width << "x" << picture.height;
}

TEST(Wheel, UnitsDirectionAndWhoKeepsIt) {
  struct Case {
    WheelTurn turn;
    int units;
    bool down;
  };
  // A turn carries a button number or a delta, either of which may be absent. The delta's sign
  // counts and its size does not: 240 gives -3, the same as button 4. With a zero delta or no
  // field at all the units are 3, yet the turn is not reported as down.
  const Case cases[] = {
      {{4, std::nullopt}, -3, false}, {{5, std::nullopt}, 3, true},   {{std::nullopt, -120}, 3, true},
      {{std::nullopt, 240}, -3, false}, {{std::nullopt, 0}, 3, false}, {{std::nullopt, std::nullopt}, 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wheel_units(c.turn), c.units);
    EXPECT_EQ(wheel_down(c.turn), c.down);
  }
  // The fractions are the start and end of the visible part of the text. The text keeps the wheel
  // only if there is something left to show in the direction of the turn; a remainder of 0.0005
  // already counts as the edge.
  struct Text {
    double first, last;
    bool down;
    bool keeps;
  };
  const Text texts[] = {
      {0.0, 1.0, true, false},     // fits its box
      {0.2, 0.5, true, true},      // room below
      {0.5, 0.9995, true, false},  // already at the bottom
      {0.0005, 0.5, false, false},  // already at the top
      {0.3, 0.6, false, true},     // room above
  };
  for (const auto& t : texts)
    EXPECT_EQ(text_keeps_wheel(t.first, t.last, t.down), t.keeps) << t.first << " " << t.last << " " << t.down;
  EXPECT_EQ(event_int("??"), std::nullopt);
  EXPECT_EQ(event_int(""), std::nullopt);
  EXPECT_EQ(event_int("-120"), -120);
  EXPECT_EQ(event_int("5"), 5);
}

TEST(WidgetInside, WalksMastersAndStopsAtAnyOtherToplevel) {
  // A page with a combobox whose drop-down list is a toplevel below it, and a
  // pop-up window of the main window.
  const std::map<std::string, std::string> parents = {
      {".", ""},
      {".w", "."},
      {".w.page", ".w"},
      {".w.page.inner", ".w.page"},
      {".w.page.inner.label", ".w.page.inner"},
      {".w.page.cb", ".w.page"},
      {".w.page.cb.popdown", ".w.page.cb"},
      {".w.page.cb.popdown.f", ".w.page.cb.popdown"},
      {".w.page.cb.popdown.f.l", ".w.page.cb.popdown.f"},
      {".popup", "."},
      {".popup.text", ".popup"},
      {".w.other", ".w"},
  };
  const std::set<std::string> toplevels = {".", ".w.page.cb.popdown", ".popup"};
  // The parent lookup throws for a name that is not in the map, so the case with the empty widget
  // name also checks that the walk ends there without asking for a parent.
  const WidgetTree tree{[&](const std::string& w) { return parents.at(w); },
                        [&](const std::string& w) { return toplevels.count(w) > 0; }};
  struct Case {
    const char* widget;
    const char* ancestor;
    bool inside;
  };
  // Each step compares with the ancestor before it looks for a toplevel. From the list's label the
  // walk reaches the popdown, which matches when it is the ancestor asked for; when the page is
  // asked for, the walk stops there, although the parent chain would go on to the page.
  const Case cases[] = {
      {".w.page.inner.label", ".w.page", true},   {".w.page", ".w.page", true},
      {".w.page.cb", ".w.page", true},            {".w.page.cb.popdown.f.l", ".w.page", false},
      {".popup.text", ".w.page", false},          {".w.other", ".w.page", false},
      {".w.page.cb.popdown.f.l", ".w.page.cb.popdown", true}, {".w.page", ".w.page.inner", false},
      {"", ".w.page", false},
  };
  for (const auto& c : cases) EXPECT_EQ(widget_inside(c.widget, c.ancestor, tree), c.inside) << c.widget;
}

TEST(CardRoute, BuiltInCardsOpenTheirPagesWhetherARunIsActiveOrNot) {
  const catalog::CatalogTables tables = catalog::builtin_catalog_tables();
  for (bool running : {false, true}) {
    EXPECT_TRUE(std::holds_alternative<route::Collector>(card_route(tables, 0, running)));
    // Card index, then the entrance expected. The two orders differ, as card 2 leads to entrance
    // 6, so the entrance cannot be worked out from the card's position.
    const std::pair<size_t, size_t> entrances[] = {{1, 0}, {2, 6}, {3, 2}, {4, 3}, {5, 4}};
    for (auto [card, entrance] : entrances) {
      auto r = card_route(tables, card, running);
      // This has to be an ASSERT: std::get on the next line throws if the route holds another
      // type.
      ASSERT_TRUE(std::holds_alternative<route::Playbooks>(r)) << card;
      EXPECT_EQ(std::get<route::Playbooks>(r).entrance, entrance) << card;
    }
    EXPECT_TRUE(std::holds_alternative<route::Nothing>(card_route(tables, 6, running)));
  }
}

TEST(CardRoute, PageTargetsFirstEntranceAndTheEditorPath) {
  catalog::CatalogTables tables;
  for (int i = 0; i < 7; ++i) tables.methods.push_back({"卡片" + std::to_string(i), "", "c" + std::to_string(i)});
  // Three cards name a page directly, one names a category that two entrances carry, and one names
  // a category that no entrance carries. Cards 5 and 6 have no category here.
  tables.method_category_ids = {{"c0", "page:txt2img"}, {"c1", "page:img2img"}, {"c2", "page:txt2video"},
                                {"c3", "twice"},        {"c4", "nowhere"}};
  tables.img2img_methods = {{"甲", "", "once"}, {"乙", "", "twice"}, {"丙", "", "twice"}};
  EXPECT_EQ(std::get<route::WorkMode>(card_route(tables, 0, false)).click_x, 185);
  EXPECT_EQ(std::get<route::WorkMode>(card_route(tables, 1, true)).click_x, 93);
  EXPECT_EQ(std::get<route::WorkMode>(card_route(tables, 2, false)).click_x, 369);
  EXPECT_EQ(std::get<route::Playbooks>(card_route(tables, 3, false)).entrance, 1u) << "the first that carries it";
  // A category without an entrance falls through to the editor path, and that is the path an
  // active run blocks; the page target of card 1 above still opens during a run.
  EXPECT_TRUE(std::holds_alternative<route::EditorRefused>(card_route(tables, 4, true)));

  struct Case {
    size_t index;
    const char* source;
    std::optional<std::string> builtin;
  };
  const Case cases[] = {{0, "参考图出图", std::nullopt},  {1, "手动10条提示词", std::nullopt},
                        {2, "手动10条提示词", std::nullopt}, {3, "一键出图", "标准商品模式"},
                        {4, "一键出图", "印花图模式"},       {5, "参考图出图", std::nullopt},
                        {6, "参考图出图", std::nullopt}};
  catalog::CatalogTables editor_only = tables;
  // Without category ids no card can match a page or an entrance, so all seven reach the editor,
  // where the card's index alone selects the prompt source and the built-in mode.
  editor_only.method_category_ids.clear();
  editor_only.methods[0].id = "other";  // not "collect"
  for (const auto& c : cases) {
    auto r = card_route(editor_only, c.index, false);
    ASSERT_TRUE(std::holds_alternative<route::Editor>(r)) << c.index;
    const auto& e = std::get<route::Editor>(r);
    EXPECT_EQ(e.prompt_source, c.source) << c.index;
    EXPECT_EQ(e.builtin_mode, c.builtin) << c.index;
    EXPECT_EQ(e.title, editor_only.methods[c.index].title);
  }
}

TEST(HeaderFlags, EveryStepFromEveryState) {
  struct Case {
    HeaderStep step;
    // After the step from (false, false), (true, false), (false, true), (true, true).
    HeaderFlags after[4];
  };
  // Each step sets, clears or keeps a flag independently of the other. home_shown sets the first
  // and keeps the second; nav_current_task keeps the first and clears the second, so (true, true)
  // becomes (true, false). Only nav_other sets the second.
  const Case cases[] = {
      {HeaderStep::home_shown, {{true, false}, {true, false}, {true, true}, {true, true}}},
      {HeaderStep::other_page_shown, {{false, false}, {false, false}, {false, true}, {false, true}}},
      {HeaderStep::current_task_shown, {{false, false}, {false, false}, {false, false}, {false, false}}},
      {HeaderStep::nav_current_task, {{false, false}, {true, false}, {false, false}, {true, false}}},
      {HeaderStep::nav_other, {{false, true}, {false, true}, {false, true}, {false, true}}},
  };
  // The order must match the columns of `after`, since the loop uses one index for both.
  const HeaderFlags starts[4] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(next_header_flags(starts[i], c.step), c.after[i]) << static_cast<int>(c.step) << " from " << i;
}

}  // namespace
}  // namespace kestrune::workspace
