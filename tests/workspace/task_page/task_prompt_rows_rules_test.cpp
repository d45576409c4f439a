// The prompt rows' rules without a display: the panel height, the row
// numbers, the readers over row texts, refilling, adding and deleting rows,
// and the colours and control states of the editing state.
#include "workspace/task_page/task_prompt_rows_rules.h"

#include <gtest/gtest.h>

#include "catalog/task_page_state.h"
#include "workspace/task_page/task_page_rules.h"

namespace kestrune::workspace {
namespace {

using Rows = std::vector<std::string>;

// Ten rows or fewer share one height of 1200, and each row past ten adds 80. Twelve rows give 1200
// + 2 * 80 = 1360, and a hundred give 1200 + 90 * 80 = 8400.
TEST(PromptPanel, HeightGrowsByARowBeyondTen) {
  const std::vector<std::pair<size_t, long long>> cases = {
      {0, 1200}, {3, 1200}, {10, 1200}, {11, 1280}, {12, 1360}, {100, 8400}, {1000, 80400}};
  for (const auto& [rows, height] : cases) EXPECT_EQ(prompt_panel_height(rows), height) << rows;
}

// The index counts from zero and the number shown is one higher. Two digits are a minimum and not
// a fixed width: index 8 gives "09", while index 99 gives "100".
TEST(PromptPanel, RowNumbersHaveAtLeastTwoDigits) {
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, "01"}, {8, "09"}, {9, "10"}, {10, "11"}, {98, "99"}, {99, "100"}, {1233, "1234"}};
  for (const auto& [index, number] : cases) EXPECT_EQ(prompt_row_number(index), number) << index;
}

// The three readers are run on the same state, since they must agree on what counts as blank. An
// ideographic space alone is blank, just like a tab or a line break, while breaks and spaces
// inside a text survive the trim.
TEST(PromptRowReaders, TrimEveryRowAndLeaveOutTheUnfilled) {
  struct Case {
    const char* name;
    Rows rows;  // each text box's text without Tk's final newline
    Rows values, prompts;
  };
  const Case cases[] = {
      {"a and b among ten",
       {"a", "", "  b \n", "", "", "", "", "", "", ""},
       {"a", "", "b", "", "", "", "", "", "", ""},
       {"a", "b"}},
      {"blanks and line breaks only", {" \n\t", "\n\n", "\u3000"}, {"", "", ""}, {}},
      {"inner breaks kept", {"第一行\n第二行", " 甲 乙 "}, {"第一行\n第二行", "甲 乙"}, {"第一行\n第二行", "甲 乙"}},
      {"before the page exists", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog::TaskPageState state;
    state.prompt_rows = c.rows;
    // The values keep one entry per row, blank ones included, so an index still points at its row.
    // The prompts on the next line drop the blanks and lose that link.
    EXPECT_EQ(catalog::task_custom_prompt_values(state), c.values);
    EXPECT_EQ(catalog::task_custom_prompts(state), c.prompts);
    EXPECT_EQ(catalog::count_custom_prompts(state), c.prompts.size());
  }
}

// The texts decide how many rows come out, and read_only is indexed without a check, so it needs
// at least as many entries as there are texts.
std::vector<PromptRowFill> fills(const Rows& texts, const std::vector<bool>& read_only) {
  std::vector<PromptRowFill> out;
  for (size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], read_only[i]});
  return out;
}

// The plan aims at as many rows as there are values, but at least ten. Thirteen rows with four
// values aim at ten and so remove three; ten rows with thirteen values append three.
TEST(PromptRefill, SizesReusesAndKeepsEachRowsState) {
  const std::vector<bool> ten_editable(10, false), ten_read_only(10, true);
  std::vector<bool> thirteen(13, false);
  // The read-only flag sits on the last of thirteen rows. The shrinking case removes that row and
  // expects ten editable ones, so the flag has to go with its row and not slide onto one that
  // stays.
  thirteen[12] = true;
  const Rows thirteen_values = {"一", " ", "二", "", "三", "四", "\n", "五", "六", "七", "八", "九", " 十 "};
  struct Case {
    const char* name;
    std::vector<bool> read_only;  // the rows before
    Rows values;
    bool custom;
    size_t remove, append;
    std::vector<PromptRowFill> rows;
    // The count is that of the filled values but at least 1, which the empty and the only-blank
    // cases show. The height follows the planned rows instead: thirteen rows give 1440 although
    // only ten are filled.
    long long count, height;
    bool delete_enabled;
  };
  const Case cases[] = {
      {"nothing on ten rows", ten_editable, {}, true, 0, 0, fills(Rows(10), ten_editable), 1, 1200, false},
      // Thirteen values, three blank: every value unchanged, the count of the filled ones.
      {"growing", ten_editable, thirteen_values, true, 0, 3, fills(thirteen_values, std::vector<bool>(13, false)), 10,
       1440, true},
      {"growing on another style", ten_editable, thirteen_values, false, 0, 3,
       fills(thirteen_values, std::vector<bool>(13, false)), 10, 1440, false},
      // Four values on thirteen rows: rows 11 to 13 go, 5 to 10 are emptied.
      {"shrinking", thirteen, {"a", "b", "c", "d"}, true, 3, 0,
       fills({"a", "b", "c", "d", "", "", "", "", "", ""}, ten_editable), 4, 1200, false},
      // Read-only rows are written and stay read-only; built rows are editable.
      {"read-only rows", ten_read_only, Rows(11, "x"), false, 0, 1,
       fills(Rows(11, "x"), {true, true, true, true, true, true, true, true, true, true, false}), 11, 1280, false},
      {"only blanks", ten_editable, {" ", "\n"}, true, 0, 0, fills({" ", "\n", "", "", "", "", "", "", "", ""},
       ten_editable), 1, 1200, false},
      // Fewer rows than ten (never after the build, but the plan still ends at ten).
      {"below ten", std::vector<bool>(4, true), {"a"}, true, 0, 6,
       fills({"a", "", "", "", "", "", "", "", "", ""}, {true, true, true, true, false, false, false, false, false,
                                                         false}), 1, 1200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptRefillPlan plan = prompt_refill_plan(c.read_only, c.values, c.custom);
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.append, c.append);
    // Texts and read-only flags are compared together, row by row. The plan keeps its texts
    // untrimmed, so " 十 " has to come through with both spaces.
    EXPECT_EQ(plan.rows, c.rows);
    EXPECT_EQ(plan.prompt_count, c.count);
    EXPECT_EQ(plan.panel_height, c.height);
    EXPECT_EQ(plan.delete_enabled, c.delete_enabled);
  }
}

// The new row's number and the panel height both come from the row count before the addition: ten
// rows give number "11" and the height of eleven rows. On another style there is no plan at all.
TEST(PromptRowsAdd, OnlyOnTheCustomStyle) {
  EXPECT_FALSE(prompt_add_plan(10, false).has_value());
  const auto first = prompt_add_plan(10, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->number, "11");
  EXPECT_EQ(first->panel_height, 1280);
  const auto second = prompt_add_plan(11, true);
  EXPECT_EQ(second->number, "12");
  EXPECT_EQ(second->panel_height, 1360);
}

// The new count is the old one held between 1 and the rows left. With twelve rows a count of 15
// becomes 11, 3 stays 3, and both 0 and a field without an integer become 1.
TEST(PromptRowsDelete, LowersTheCountToTheRowsLeft) {
  struct Case {
    const char* name;
    size_t rows;
    bool custom;
    std::optional<long long> count;  // the count control's integer
    bool deletes;
    long long new_count;
    bool delete_enabled;
  };
  const Case cases[] = {
      {"count above the rows left", 12, true, 15, true, 11, true},
      {"count below", 12, true, 3, true, 3, true},
      {"empty count field", 12, true, std::nullopt, true, 1, true},
      {"count zero", 12, true, 0, true, 1, true},
      {"back to ten", 11, true, 11, true, 10, false},
      {"ten rows", 10, true, 5, false, 0, false},
      {"another style", 12, false, 5, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = prompt_delete_plan(c.rows, c.custom, c.count);
    ASSERT_EQ(plan.has_value(), c.deletes);
    // The refused cases stop here, so the 0 and false that end their table rows are placeholders
    // and are not compared with anything.
    if (!plan) continue;
    EXPECT_EQ(plan->rows_left, c.rows - 1);
    EXPECT_EQ(plan->prompt_count, c.new_count);
    EXPECT_EQ(plan->panel_height, prompt_panel_height(c.rows - 1));
    // Whether another delete is possible is judged on the rows left: twelve rows leave eleven and
    // keep it enabled, eleven leave ten and disable it.
    EXPECT_EQ(plan->delete_enabled, c.delete_enabled);
  }
}

// The first and the last colour depend on the look alone. The four between them also change when
// the row becomes read-only, so both inputs are needed to choose a set.
TEST(PromptEditingState, ColoursByLookAndState) {
  struct Case {
    bool light, editable;
    PromptRowColours want;
  };
  const Case cases[] = {
      {true, true, {"#ffffff", "#ffffff", "#c6ced7", "#20252b", "#20252b", "#20252b"}},
      {false, true, {"#292929", "#232323", "#414141", "#ffffff", "#f2f2f2", "#ffffff"}},
      {true, false, {"#ffffff", "#e1e4e8", "#c2c8cf", "#737b84", "#7b838b", "#20252b"}},
      {false, false, {"#292929", "#34373c", "#50555c", "#c7cbd0", "#8d949c", "#ffffff"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prompt_row_colours(c.light, c.editable), c.want) << "light " << c.light << " editable " << c.editable;
}

// The first four fields follow the style only. The last one also needs more than ten rows, so it
// is false for ten rows on the custom style and for fourteen on another.
TEST(PromptEditingState, ControlsFollowTheCustomStyle) {
  struct Case {
    bool custom;
    size_t rows;
    PromptEditingState want;
  };
  const Case cases[] = {
      {true, 10, {"normal", "normal", true, true, false}},
      {true, 11, {"normal", "normal", true, true, true}},
      {false, 10, {"disabled", "disabled", false, false, false}},
      {false, 14, {"disabled", "disabled", false, false, false}},
  };
  // The two values are printed without a gap: "110" in a failure means the custom style with ten
  // rows.
  for (const Case& c : cases) EXPECT_EQ(prompt_editing_state(c.custom, c.rows), c.want) << c.custom << c.rows;
}

}  // namespace
}  // namespace kestrune::workspace
