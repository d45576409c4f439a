// The prompt pop-up over the task page's own rows under Xvfb: it opens after
// the pointer rests on a row (built or added) and not when the pointer leaves
// first, the presses that keep or close it, the write-back into the row, the
// custom style's cache and the summary on every key release, a read-only row
// that typing cannot change, and the theme pass leaving read-only rows their
// read-only look. Opening places the window by the pointer, hence the
// *PointerTest suite.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/tk_focus.h"
#include "support/x11_windows.h"
#include "ui/variables.h"
#include "workspace/task_page/prompt_popup.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using workspace::TaskPage;

// The stand-in main window with its variables in Tcl, as the real one keeps
// them.
class PopupHost : public testing::StandInWindow {
 public:
  PopupHost() : tk_vars(tk()) {}
  ui::VariableStore& variables() override { return tk_vars; }
  ui::TkVariableStore tk_vars;
};

class TaskPagePopupTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    window_ = std::make_unique<PopupHost>();
    ws_ = std::make_unique<VisualWorkspace>(*window_, 0);
    ws_->finish();
    ws_->show_img2img_task();
    page_ = &ws_->task_page();
    settle();
    window_->manual_timers.run_pending();
    settle();
  }
  void TearDown() override {
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  workspace::PromptPopup& popup() { return page_->prompt_popup(); }
  const std::string& text(size_t i) { return page_->task_prompt_texts().at(i); }
  std::string value(size_t i) { return eval({text(i), "get", "1.0", "end-1c"}); }
  std::string option(const std::string& widget, const char* name) { return eval({widget, "cget", name}); }

  // The pointer rests on row `i` for the opening delay; then its two later
  // placements.
  void rest_on(size_t i) {
    window_->tk().force_focus(text(i));
    settle();
    eval({"event", "generate", text(i), "<Enter>"});
    const ui::TimerId id = popup().scheduler().popup_after();
    ASSERT_NE(id, 0u);
    bool delayed = false;
    for (const auto& p : window_->manual_timers.pending()) delayed |= p.id == id && p.delay == 320ms;
    EXPECT_TRUE(delayed);
    ASSERT_TRUE(window_->manual_timers.run(id));
    window_->manual_timers.run_pending();
    settle();
    ASSERT_FALSE(popup().window().empty());
  }
  void type_in_editor(const std::string& more) {
    const std::string editor = popup().editor();
    eval({editor, "insert", "end", more});
    // Key events go to the widget holding the focus.
    ASSERT_TRUE(testing::hold_focus(window_->tk(), editor));
    eval({"event", "generate", editor, "<KeyRelease>", "-keysym", "a"});
    settle();
  }

  std::unique_ptr<VisualWorkspace> ws_;
  TaskPage* page_ = nullptr;
};

// The pop-up closes once the program loses the keyboard focus, which any other
// test on the shared display can take; these tests have a display of their own.
class TaskPagePopupPointerTest : public TaskPagePopupTest {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::use_private_display(env_), "no Xvfb");
    TaskPagePopupTest::SetUp();
  }
  testing::EnvGuard env_;
};

TEST_F(TaskPagePopupPointerTest, OpensAfterThePointerRestsOnARowAndNotWhenItLeavesFirst) {
  eval({text(2), "insert", "1.0", "白底主图，柔和阴影"});
  eval({"event", "generate", text(2), "<Enter>"});
  EXPECT_EQ(popup().scheduler().pending_index(), 2u);
  eval({"event", "generate", text(2), "<Leave>"});
  EXPECT_EQ(popup().scheduler().popup_after(), 0u);
  window_->manual_timers.run_pending();
  settle();
  EXPECT_TRUE(popup().window().empty());

  rest_on(2);
  EXPECT_EQ(popup().scheduler().popup_source(), text(2));
  EXPECT_EQ(option(popup().window() + ".frame.header", "-text"), "提示词 03（可直接修改）");
  EXPECT_EQ(eval({popup().editor(), "get", "1.0", "end-1c"}), "白底主图，柔和阴影");
  // Leaving the shown row keeps it; the page's hide closes it.
  eval({"event", "generate", text(2), "<Leave>"});
  EXPECT_FALSE(popup().window().empty());
  const std::string shown = popup().window();
  page_->hide_prompt_popup();
  EXPECT_TRUE(popup().window().empty());
  EXPECT_NE(eval({"winfo", "exists", shown}), "1");

  // A row added later opens its own, and a pending opening goes with a hide.
  const std::string added = page_->append_task_prompt_row();
  settle();
  rest_on(10);
  EXPECT_EQ(popup().scheduler().popup_source(), added);
  EXPECT_EQ(option(popup().window() + ".frame.header", "-text"), "提示词 11（可直接修改）");
  page_->hide_prompt_popup();
  eval({"event", "generate", text(4), "<Enter>"});
  page_->hide_prompt_popup();
  EXPECT_EQ(popup().scheduler().popup_after(), 0u);
}

TEST_F(TaskPagePopupPointerTest, APressInTheEditorOrTheRowKeepsItAndAPressElsewhereClosesIt) {
  rest_on(1);
  const std::string shown = popup().window();
  eval({"event", "generate", popup().editor(), "<Button-1>"});
  eval({"event", "generate", text(1), "<Button-1>"});
  settle();
  EXPECT_EQ(popup().window(), shown);
  // Another row's text, the row's own number and the page's title all lie
  // outside.
  for (const std::string& elsewhere :
       {text(5), page_->task_prompt_rows()[1].number_label, page_->path("task_prompt_title_label")}) {
    SCOPED_TRACE(elsewhere);
    ASSERT_FALSE(popup().window().empty());
    eval({"event", "generate", elsewhere, "<Button-1>"});
    settle();
    EXPECT_TRUE(popup().window().empty());
    rest_on(1);
  }
}

TEST_F(TaskPagePopupPointerTest, EveryKeyReleaseWritesBackAndRefreshesSummaryAndCache) {
  window_->variables().set(workspace::TASK_STYLE_VAR, "0");
  rest_on(1);
  type_in_editor("红色花瓶");
  EXPECT_EQ(value(1), "红色花瓶");
  EXPECT_EQ(window_->variables().get("task_prompt_hint_var"), "已填写 1 条 · 本次使用前 1 条");
  ASSERT_EQ(page_->custom_prompt_cache().size(), 10u);
  EXPECT_EQ(page_->custom_prompt_cache()[1], "红色花瓶");
  // Every release, not only the first.
  type_in_editor("\n木桌");
  EXPECT_EQ(value(1), "红色花瓶\n木桌");
  EXPECT_EQ(page_->custom_prompt_cache()[1], "红色花瓶\n木桌");
  rest_on(3);
  type_in_editor("第二条");
  EXPECT_EQ(value(3), "第二条");
  EXPECT_EQ(window_->variables().get("task_prompt_hint_var"), "已填写 2 条 · 本次使用前 2 条");
  EXPECT_EQ(page_->custom_prompt_cache()[3], "第二条");
  EXPECT_EQ(value(1), "红色花瓶\n木桌");
}

TEST_F(TaskPagePopupPointerTest, TypingInAReadOnlyRowsPopupChangesNothing) {
  eval({text(0), "insert", "1.0", "固定风格的提示词"});
  eval({text(0), "configure", "-state", "disabled"});
  window_->variables().set(workspace::TASK_STYLE_VAR, "2");
  const std::string hint = window_->variables().get("task_prompt_hint_var");
  rest_on(0);
  const std::string editor = popup().editor();
  EXPECT_EQ(option(popup().window() + ".frame.header", "-text"), "提示词 01（当前风格只读）");
  EXPECT_EQ(option(editor, "-state"), "disabled");
  ASSERT_TRUE(testing::hold_focus(window_->tk(), editor));
  for (const char* key : {"a", "b", "BackSpace"}) {
    eval({"event", "generate", editor, "<KeyPress>", "-keysym", key});
    eval({"event", "generate", editor, "<KeyRelease>", "-keysym", key});
  }
  settle();
  EXPECT_EQ(eval({editor, "get", "1.0", "end-1c"}), "固定风格的提示词");
  EXPECT_EQ(value(0), "固定风格的提示词");
  EXPECT_TRUE(page_->custom_prompt_cache().empty());
  EXPECT_EQ(window_->variables().get("task_prompt_hint_var"), hint);
}

// The theme pass over the page: editable rows take each look's colours,
// a read-only row keeps the read-only ones of the look now shown.
TEST_F(TaskPagePopupTest, ReadOnlyRowsKeepTheirReadOnlyLookAcrossSwitches) {
  eval({text(3), "configure", "-state", "disabled"});
  for (bool light : {true, false, true}) {
    SCOPED_TRACE(light ? "light" : "dark");
    window_->theme = light ? "light" : "dark";
    ws_->apply_theme(window_->theme);
    settle();
    const auto read_only = workspace::prompt_row_colours(light, false);
    EXPECT_EQ(option(text(3), "-background"), read_only.fill);
    EXPECT_EQ(option(text(3), "-foreground"), read_only.text);
    EXPECT_EQ(option(page_->task_prompt_rows()[3].number_label, "-foreground"), read_only.number);
    EXPECT_EQ(page_->task_prompt_rows()[3].card.fill(), read_only.fill);
    EXPECT_EQ(page_->task_prompt_rows()[3].card.border(), read_only.border);
    EXPECT_EQ(option(text(3), "-state"), "disabled");
    // The editable rows around it.
    for (size_t i : {size_t{2}, size_t{4}}) {
      EXPECT_EQ(option(text(i), "-background"), light ? "#ffffff" : "#232323");
      EXPECT_EQ(page_->task_prompt_rows()[i].card.fill(), light ? "#ffffff" : "#232323");
    }
    EXPECT_EQ(option(page_->path("task_holder"), "-background"), light ? "#ececec" : "#1b1b1b");
    EXPECT_EQ(page_->task_prompt_panel().fill(), light ? "#ffffff" : "#292929");
    EXPECT_EQ(page_->entry("task_input_entry").fill(), light ? "#ffffff" : "#1d1d1d");
    EXPECT_EQ(page_->button("task_output_open_btn").look().normal_bg, "#1473e6");
  }
}

}  // namespace
}  // namespace kestrune
