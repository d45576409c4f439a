// The task page's prompt rows under Xvfb: adding and deleting rows by the
// selected style, refilling them (reused rows keep their read-only state),
// the readers, the panel's height, the editing colours in both looks, and
// that rows added later carry the built rows' bindings.
#include <gtest/gtest.h>


#include "ui/variables.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

using workspace::TaskPage;

// The page is given variables that live in Tk, so a value set through tk_vars is the one the page
// reads. The base class is constructed before the member, which is why tk() can be used to
// initialise it.
class RowsHost : public testing::StandInWindow {
 public:
  RowsHost() : tk_vars(tk()) {}
  ui::VariableStore& variables() override { return tk_vars; }
  ui::TkVariableStore tk_vars;
};

// Each test gets a fresh workspace opened on the task page. ws_ owns it, while host_ and page_ are
// plain pointers for the tests' use and must not be used once ws_ has been reset.
class TaskPromptRowsTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<RowsHost>();
    // The pointer is taken before the move, because the local unique_ptr no longer holds the host
    // afterwards.
    host_ = host.get();
    ws_ = workspace_on_task_page(std::move(host));
    page_ = &ws_->task_page();
  }
  void TearDown() override {
    // The workspace goes before the fixture's own teardown, so the page is destroyed while what
    // the fixture provides still stands. Resetting an empty pointer does nothing.
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  // This writes the variable only. Tests that need the rows' read-only state or colours to follow
  // call update_custom_prompt_state themselves.
  void select_style(int style) { host_->tk_vars.set(workspace::TASK_STYLE_VAR, std::to_string(style)); }
  size_t rows() { return page_->task_prompt_texts().size(); }
  std::string panel_height() { return eval({page_->path("task_prompt_panel"), "cget", "-height"}); }
  std::string count() { return host_->tk_vars.get(workspace::TASK_PROMPT_COUNT_VAR); }
  bool enabled(const char* button) { return page_->button(button).look().enabled; }
  // A binding's script with the row's own widget paths and index taken out.
  std::string shape(std::string script, size_t row) {
    const std::string& text = page_->task_prompt_texts()[row];
    const auto replace = [&script](const std::string& from, const std::string& to) {
      // The search starts from the beginning after each replacement, so the loop ends only because
      // the new text does not contain the old one. A replacement that did would run for ever.
      for (size_t at; (at = script.find(from)) != std::string::npos;) script.replace(at, from.size(), to);
    };
    replace(text, "TEXT");
    // The index is matched with a space on both sides, so row 10 matches " 10 " but not the digits
    // inside a longer number or a widget path.
    replace(" " + std::to_string(row) + " ", " ROW ");
    return script;
  }

  RowsHost* host_ = nullptr;
  std::unique_ptr<VisualWorkspace> ws_;
  TaskPage* page_ = nullptr;
};

// With style 1 the call must leave the ten rows alone. With the custom style, 0, two calls raise
// the panel by 80 each, from 1200 to 1280 and then 1360.
TEST_F(TaskPromptRowsTest, AddingFollowsTheSelectedStyle) {
  select_style(1);
  page_->add_task_prompt();
  settle_all();
  EXPECT_EQ(rows(), 10u);
  EXPECT_EQ(panel_height(), "1200");

  select_style(0);
  for (const char* expected : {"1280", "1360"}) {
    page_->add_task_prompt();
    settle_all();
    EXPECT_EQ(panel_height(), expected);
  }
  // The row count is asserted because the next lines index row 11, which exists only if both
  // additions worked.
  ASSERT_EQ(rows(), 12u);
  EXPECT_EQ(eval({page_->task_prompt_rows()[11].number_label, "cget", "-text"}), "12");
  // Tk remembers the last focused widget of a toplevel even while the window itself lacks the
  // input focus, so this query does not depend on the display giving the window focus.
  EXPECT_EQ(eval({"focus", "-lastfor", "."}), page_->task_prompt_texts()[11]);
  EXPECT_TRUE(enabled("task_prompt_delete_btn"));
}

TEST_F(TaskPromptRowsTest, AddedRowsCarryTheBuiltRowsBindings) {
  page_->add_task_prompt();
  settle_all();
  // Index 3 is one of the ten built rows, and index 10 is the first one after them, the row just
  // added.
  const size_t built = 3, added = 10;
  const auto& texts = page_->task_prompt_texts();
  const auto& rows_ = page_->task_prompt_rows();
  // The built rows also carry the page-wide wheel binding added after them;
  // the first script ends the event either way.
  const auto first_line = [](const std::string& script) { return script.substr(0, script.find('\n')); };
  for (const char* event : {"<KeyRelease>", "<Enter>", "<Leave>", "<Button-4>", "<Button-5>", "<MouseWheel>"})
    EXPECT_EQ(shape(first_line(eval({"bind", texts[added], event})), added),
              shape(first_line(eval({"bind", texts[built], event})), built))
        << event;
  // The label's script is compared whole, without first_line, so any further line on either row's
  // label would show up as a difference.
  EXPECT_EQ(shape(eval({"bind", rows_[added].number_label, "<Button-1>"}), added),
            shape(eval({"bind", rows_[built].number_label, "<Button-1>"}), built));
  // A click on the added row's card focuses its text.
  eval({"event", "generate", rows_[added].card.inner(), "<Button-1>"});
  settle();
  EXPECT_EQ(eval({"focus", "-lastfor", "."}), texts[added]);
}

TEST_F(TaskPromptRowsTest, RefillReusesRowsAndKeepsReadOnlyRowsReadOnly) {
  const std::string first = page_->task_prompt_texts()[0];
  std::vector<std::string> twelve;
  // Row 4 is blank, which leaves eleven filled rows of twelve. The other texts hold a line break
  // and square brackets, which Tcl would run as a command if the text were pasted into a script
  // unquoted.
  for (int i = 0; i < 12; ++i) twelve.push_back(i == 4 ? "  \n" : "提示 " + std::to_string(i) + "\n[x]");
  page_->set_prompt_boxes(twelve);
  ASSERT_EQ(rows(), 12u);
  EXPECT_EQ(page_->task_prompt_texts()[0], first) << "the first row is reused";
  // A Tk text widget keeps a final newline of its own, and end-1c leaves it out of what is read.
  EXPECT_EQ(eval({page_->task_prompt_texts()[11], "get", "1.0", "end-1c"}), "提示 11\n[x]") << "written unchanged";
  EXPECT_EQ(count(), "11");
  EXPECT_EQ(panel_height(), "1360");
  EXPECT_TRUE(enabled("task_prompt_delete_btn"));
  const auto values = page_->task_custom_prompt_values();
  ASSERT_EQ(values.size(), 12u);
  EXPECT_EQ(values[0], "提示 0\n[x]");
  EXPECT_EQ(values[4], "");
  EXPECT_EQ(page_->task_custom_prompts().size(), 11u);

  // Another style: the rows go read-only and a refill keeps them so.
  select_style(2);
  // This turns the rows to the disabled state. Tk ignores inserts and deletes on a disabled text
  // widget, so a refill has to lift that state to write and then put it back; the checks below
  // look at both halves.
  page_->update_custom_prompt_state();
  const std::string kept = page_->task_prompt_texts()[3];
  page_->set_prompt_boxes({"a", "", "b"});
  // Three values still aim at ten rows, so the two rows beyond ten go and the others are reused,
  // as the unchanged path of row 3 shows.
  ASSERT_EQ(rows(), 10u);
  EXPECT_EQ(page_->task_prompt_texts()[3], kept);
  for (const auto& text : page_->task_prompt_texts()) EXPECT_EQ(eval({text, "cget", "-state"}), "disabled");
  EXPECT_EQ(eval({page_->task_prompt_texts()[2], "get", "1.0", "end-1c"}), "b");
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(panel_height(), "1200");
  EXPECT_FALSE(enabled("task_prompt_delete_btn"));
  // A grid row keeps its weight after its widget is gone. The weight of a removed row has to
  // return to 0, or an empty strip would take a share of the spare height.
  EXPECT_EQ(eval({"grid", "rowconfigure", page_->path("task_prompt_list"), 11, "-weight"}), "0");
  // Nothing at all: ten empty rows, the count at least one.
  page_->set_prompt_boxes({});
  EXPECT_EQ(rows(), 10u);
  EXPECT_EQ(count(), "1");
}

TEST_F(TaskPromptRowsTest, DeletingNeedsTheCustomStyleAndMoreThanTenRows) {
  // Every row filled: after a delete the summary sets the count to the
  // filled rows left; a count without an integer is read as one.
  struct Case {
    size_t rows;
    int style;
    const char* count_before;
    size_t rows_after;
  };
  const Case cases[] = {
      {10, 0, "5", 10},   // only the fixed rows
      {12, 1, "5", 12},   // another style
      {12, 0, "20", 11},
      {11, 0, "", 10},
  };
  for (const Case& c : cases) {
    select_style(0);
    // The refill brings the page to the case's row count from whatever the previous case left, and
    // it runs on the custom style so that each case starts alike.
    page_->set_prompt_boxes(std::vector<std::string>(c.rows, "p"));
    select_style(c.style);
    host_->tk_vars.set(workspace::TASK_PROMPT_COUNT_VAR, c.count_before);
    // For eleven rows and an empty count the delete plan alone would give 1; the summary that
    // follows raises it to the ten filled rows. In the refused cases the "5" is likewise replaced
    // by the number of filled rows.
    page_->delete_task_prompt();
    settle_all();
    EXPECT_EQ(rows(), c.rows_after) << c.rows << "/" << c.style;
    // Texts and rows are two lists with the same indexes, so a delete has to shorten both; rows()
    // counts the first one.
    EXPECT_EQ(page_->task_prompt_rows().size(), c.rows_after);
    EXPECT_EQ(count(), std::to_string(c.rows_after)) << c.rows << "/" << c.style;
    // The second case expects an enabled button on another style. The refill enabled it under the
    // custom style, and neither the written variable nor the refused delete turns it off.
    EXPECT_EQ(enabled("task_prompt_delete_btn"), c.rows_after > 10);
  }
  // The last case deletes from eleven rows, and the cache has to follow it down to the ten that
  // are left.
  EXPECT_EQ(page_->custom_prompt_cache().size(), 10u);
}

TEST_F(TaskPromptRowsTest, EditingStateColoursInBothLooks) {
  struct Case {
    const char* theme;
    int style;
    const char* fill;
    const char* text;
    const char* state;
  };
  const Case cases[] = {{"light", 0, "#ffffff", "#20252b", "normal"},
                        {"light", 1, "#e1e4e8", "#7b838b", "disabled"},
                        {"dark", 0, "#232323", "#f2f2f2", "normal"},
                        {"dark", 1, "#34373c", "#8d949c", "disabled"}};
  for (const Case& c : cases) {
    window_->theme = c.theme;
    select_style(c.style);
    // Assigning the theme changes no widget by itself; this call reads look and style again and
    // recolours the rows.
    page_->update_custom_prompt_state();
    const std::string text = page_->task_prompt_texts()[5];
    EXPECT_EQ(eval({text, "cget", "-background"}), c.fill) << c.theme << c.style;
    EXPECT_EQ(eval({text, "cget", "-foreground"}), c.text) << c.theme << c.style;
    EXPECT_EQ(eval({text, "cget", "-state"}), c.state);
    // The number label shares the fill of its text box, so a row reads as one field in both looks
    // and both states.
    EXPECT_EQ(eval({page_->task_prompt_rows()[5].number_label, "cget", "-background"}), c.fill);
    EXPECT_EQ(eval({page_->path("task_prompt_count_spin"), "cget", "-state"}), c.state);
    EXPECT_EQ(enabled("task_prompt_add_btn"), c.style == 0);
  }
}

TEST_F(TaskPromptRowsTest, TheCardSitsInTheFormAndItsSaveButtonLeadsTheActionButtons) {
  const auto buttons = page_->task_action_buttons();
  ASSERT_EQ(buttons.size(), 5u);
  EXPECT_EQ(buttons[0].path(), page_->path("task_save_btn"));
  EXPECT_EQ(grid_info(page_->path("task_params_panel")).at("-row"), "3");
  EXPECT_EQ(page_->task_parameter_scope(), "");
  // In Tk, break ends the handling of an event, so a wheel turn over the list is not passed on to
  // bindings that come later.
  EXPECT_EQ(page_->scroll_prompt_list({1, 0}), "break");
}

}  // namespace
}  // namespace kestrune
