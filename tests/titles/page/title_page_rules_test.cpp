/*
 * Checks the title page's decisions as plain functions of their arguments, so no window or display
 * is involved. Most tests walk a table of inputs and expected results, and the text streamed after
 * a check identifies the failing row. Between them they settle where the pop-up goes, which model
 * is chosen, what a wheel turn scrolls and how typed instructions survive a change of source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "titles/page/title_page_rules.h"
#include "titles/engine/title_tables.h"

namespace kestrune::titles {
namespace {

TEST(PromptPopupPlacement, GoesRightOfThePanelElseLeftAndStaysOnTheScreen) {
  struct Case {
    int x, y, w;
    std::string geometry;
  };
  // The pop-up is 500 x 166 and keeps 12 from the panel and the side edges. In the second row 896
  // + 500 + 12 = 1408, and its right edge at 1908 just fits in 1920; the third would end at 1909,
  // so it moves to 897 - 12 - 500 = 385. The fourth fits on neither side, and its y becomes 1080 -
  // 48 - 166 = 866.
  const std::vector<Case> cases = {
      {600, 700, 700, "500x166+1312+700"},   // right of the panel
      {896, 300, 500, "500x166+1408+300"},   // right edge exactly 12 from the screen's
      {897, 300, 500, "500x166+385+300"},    // one pixel more: left of the panel
      {300, 950, 1300, "500x166+12+866"},    // left clamp; raised 48 above the bottom
      {100, -40, 300, "500x166+412+12"},     // a panel above the screen's top
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popup_geometry(place_prompt_popup(c.x, c.y, c.w, 1920, 1080)), c.geometry)
        << "panel at " << c.x << "," << c.y << " width " << c.w;
  }
}

TEST(PromptPopupPlacement, ContainmentFollowsWholePathComponents) {
  struct Case {
    const char* widget;
    const char* ancestor;
    bool inside;
  };
  // The root needs a rule of its own: "." plus a separating dot is a prefix of no path, yet
  // ".other" must count as inside it.
  const std::vector<Case> cases = {
      {".title.popup1.surface.editor", ".title.popup1", true},
      {".title.popup1", ".title.popup1", true},
      {".title.popup10", ".title.popup1", false},  // a sibling whose name only begins alike
      {".title", ".title.popup1", false},
      {".other", ".", true},
      {"", ".title", false},
  };
  for (const auto& c : cases) EXPECT_EQ(widget_inside(c.widget, c.ancestor), c.inside) << c.widget << " in " << c.ancestor;
}

// A null provider leaves the key out altogether, so the tables also cover records that have none.
ojson record(const std::string& name, const ojson& provider = nullptr) {
  ojson r = {{"name", name}, {"model", "m"}};
  if (!provider.is_null()) r["provider"] = provider;
  return r;
}

TEST(TitleModelChoice, NewChooserPrefersTheFirstVolcengineModel) {
  const ojson gpt = record("OpenAI · GPT-5.6 Sol", "openai");
  struct Case {
    ojson models;
    std::string expected;
  };
  // In the second row no provider matches, yet the record with 火山 in its name wins over the first
  // one. With no match at all the first record is taken, even beside a provider that is a number.
  const std::vector<Case> cases = {
      {ojson::array({gpt, record("豆包", "VolcEngine"), record("火山二号", "volcengine")}), "豆包"},
      {ojson::array({gpt, record("火山 via openai", "openai")}), "火山 via openai"},
      {ojson::array({record("甲"), gpt}), "甲"},
      {ojson::array({record("甲", 5), record("乙", "volcengine ")}), "甲"},  // no exact provider match
      {ojson::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(default_title_model(c.models), c.expected) << c.models.dump();
}

TEST(TitleModelChoice, ReloadKeepsAListedChoiceMigratesTheRetiredOneElseFallsBack) {
  const ojson volc = record("豆包", "volcengine");
  const ojson successor = record(std::string(SUCCESSOR_TITLE_MODEL_NAME), "openai");
  const ojson retired = record(std::string(RETIRED_TITLE_MODEL_NAME), "openai");
  const std::string retired_name(RETIRED_TITLE_MODEL_NAME);
  struct Case {
    ojson models;
    std::string current, expected;
  };
  // Two rows fix the order of the rules: a retired name that is still listed stays, and the
  // successor wins although a new chooser would take 豆包. When neither is listed, the choice is
  // made as for a new chooser.
  const std::vector<Case> cases = {
      {ojson::array({volc, record("甲")}), "甲", "甲"},
      {ojson::array({volc, retired}), retired_name, retired_name},
      {ojson::array({volc, successor}), retired_name, std::string(SUCCESSOR_TITLE_MODEL_NAME)},
      {ojson::array({record("甲"), volc}), "已删除", "豆包"},
      {ojson::array({record("甲"), record("乙")}), retired_name, "甲"},
      {ojson::array(), "甲", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reloaded_title_model(c.models, c.current), c.expected) << c.current << " in " << c.models.dump();
  }
}

TEST(PageWheel, EveryTurnMovesThreeUnitsWhateverItsSize) {
  struct Case {
    WheelTurn turn;
    int units;
    bool down;
  };
  // The first member is the button, 4 for up and 5 for down; without one, the sign of the delta
  // decides. A delta of zero gives 3 units but does not count as down, so neither result can be
  // derived from the other.
  const std::vector<Case> cases = {
      {{4, 0}, -3, false}, {{5, 0}, 3, true},  {{std::nullopt, 120}, -3, false},
      {{std::nullopt, 1}, -3, false}, {{std::nullopt, -480}, 3, true}, {{std::nullopt, 0}, 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_wheel_units(c.turn), c.units) << c.turn.delta;
    EXPECT_EQ(wheel_turns_down(c.turn), c.down) << c.turn.delta;
  }
}

TEST(PageWheel, ATextScrollsItselfOnlyWhileItHasSomewhereToMove) {
  const WheelTurn up{4, 0};
  const WheelTurn down{std::nullopt, -120};
  struct Case {
    double first, last;
    WheelTurn turn;
    bool itself;
  };
  // Turning down needs `last` below 1 and turning up needs `first` above 0. The comparison has a
  // tolerance: 0.0005 still counts as the top.
  const std::vector<Case> cases = {
      {0.0, 1.0, down, false},    // everything visible
      {0.0, 0.5, down, true},     {0.0, 0.5, up, false},  // at the top
      {0.5, 1.0, down, false},    {0.5, 1.0, up, true},   // at the bottom
      {0.0005, 0.5, up, false},   {0.3, 0.6, up, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_scrolls_itself(c.first, c.last, c.turn), c.itself) << c.first << ".." << c.last;
  }
}

// Unlike a text's own scrolling, this has no tolerance: 0.0001 out of view at either end keeps the
// bar.
TEST(PageScrollbar, HidesOnlyWhileTheWholeContentIsVisible) {
  EXPECT_TRUE(page_scrollbar_hides(0.0, 1.0));
  EXPECT_FALSE(page_scrollbar_hides(0.0, 0.9999));
  EXPECT_FALSE(page_scrollbar_hides(0.0001, 1.0));
}

TEST(InstructionSource, PicksMoveTheUserTextAsideAndBringItBack) {
  const std::string dflt(DEFAULT_INSTRUCTION);
  // The members are, in order, the source, the text shown, whether it is editable, the kept text,
  // the platform and whether that can be chosen.
  const InstructionPanel custom{"无", "我的要求", true, dflt, "TEMU", true};
  const InstructionPanel amazon{"亚马逊", "", false, "我的要求", "亚马逊", false};
  const InstructionPanel temu_from_amazon{"TEMU", "", false, "我的要求", "TEMU", false};
  const InstructionPanel back_from_temu{"无", "我的要求", true, "我的要求", "TEMU", true};
  const InstructionPanel empty_kept{"TEMU", "", false, "", "TEMU", false};
  const InstructionPanel empty_back{"无", dflt, true, "", "TEMU", true};
  struct Case {
    const char* what;
    InstructionPanel now;
    std::string picked;
    InstructionPanel next;
  };
  // Going from one built-in source to the other must leave the kept text alone, or the blank text
  // shown there would replace what was typed.
  const std::vector<Case> cases = {
      {"custom to built-in", custom, "亚马逊", amazon},
      {"built-in to the other platform", amazon, "TEMU", temu_from_amazon},
      {"built-in back to custom", temu_from_amazon, "无", back_from_temu},
      {"an empty kept text counts as none", empty_kept, "无", empty_back},
      // "无" again, or a wheel step onto it, keeps what was typed.
      {"custom to custom", custom, "无", custom},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_instruction_source(c.now, c.picked), c.next) << c.what;
}

TEST(InstructionSource, ARoundTripThroughBothPlatformsRestoresTheTypedTextExactly) {
  InstructionPanel panel{"无", "第一行\n第二行", true, std::string(DEFAULT_INSTRUCTION), "TEMU", true};
  const InstructionPanel typed = panel;
  // The first pick stores the typed text over the default in the buffer, and the last one copies
  // it back.
  for (const char* pick : {"亚马逊", "TEMU", "亚马逊", "无"}) panel = pick_instruction_source(panel, pick);
  EXPECT_EQ(panel.text, typed.text);
  EXPECT_EQ(panel.buffer, typed.text);
  EXPECT_TRUE(panel.editable);
  EXPECT_TRUE(panel.platform_choosable);
  EXPECT_EQ(panel.platform, "亚马逊");  // "无" leaves the last platform chosen
}

}  // namespace
}  // namespace kestrune::titles
