// The task page's parameter card inside the real main window under Xvfb: the
// GIF pairs the window makes for the card follow the card's format box and
// the model family, and what is written on the card (one control of each
// kind, the runner variables too) is what the settings collection reads.
#include <gtest/gtest.h>

#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_params_panel.h"

namespace kestrune {
namespace {

namespace names = window_names;
using workspace::PairList;

// Builds the whole application for each test. page_ only borrows the task page that app_ owns, so
// it must not be used after app_ is gone. app_ is declared after the dialogs and the temporary
// directory and is therefore destroyed before them.
class TaskParamsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const std::filesystem::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    page_ = &app_->pages().workspace()->task_page();
  }
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::string w(std::string_view attribute) { return page_->path(attribute); }
  // Asks the widget itself for its state, so the checks see what Tk shows and not what the panel
  // believes.
  std::string state(const std::string& widget) { return eval({widget, "cget", "-state"}); }

  testing::TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
  workspace::TaskPage* page_ = nullptr;
};

TEST_F(TaskParamsWindowTest, GifPairsFollowTheCardsFormatBoxAndTheFamily) {
  const auto& base = page_->params_panel().pairs(PairList::base);
  // An assertion and not an expectation, because the next line indexes up to 16 and would read
  // past the end of a shorter list.
  ASSERT_EQ(base.size(), 17u);
  const std::string frames = base[15].control, duration = base[16].control;
  EXPECT_EQ(eval({"winfo", "parent", frames}), w("task_params_frame"));
  EXPECT_EQ(eval({frames, "cget", "-style"}), "PS.Params.TSpinbox");
  const std::string format_box = w("task_format_box");

  // The family and the background are set before the format, so that "gif" is chosen while both
  // already allow it.
  app_->variables().set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  app_->variables().set(names::IMAGE_BACKGROUND_VAR, "正常");
  eval({format_box, "set", "gif"});
  // Setting a ttk combobox from a script changes its value but sends no selection event. The event
  // is generated by hand to run what a user's choice would run.
  eval({"event", "generate", format_box, "<<ComboboxSelected>>"});
  EXPECT_EQ(app_->variables().get(names::FORMAT_VAR), "gif");
  EXPECT_EQ(widgets::split_words(eval({format_box, "cget", "-values"})).back(), "gif");
  EXPECT_EQ(state(frames), "normal");
  EXPECT_EQ(state(duration), "normal");

  // Another family: no "gif" on the card's box, the pairs disabled.
  app_->variables().set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2");
  // No event is sent this time: writing the family variable alone has to move the format from
  // "gif" to "png", shrink the list and disable the pairs.
  EXPECT_EQ(app_->variables().get(names::FORMAT_VAR), "png");
  for (const auto& v : widgets::split_words(eval({format_box, "cget", "-values"}))) EXPECT_NE(v, "gif");
  EXPECT_EQ(state(frames), "disabled");
}

// Writes through the widgets and never through the variables, so the link from each widget to its
// variable is part of what is tested.
TEST_F(TaskParamsWindowTest, SettingsCollectionReadsWhatTheCardWrote) {
  eval({w("task_storage_mode_box"), "set", "总文件夹"});
  // Cleared first, since an insert at 0 would otherwise go in front of text already in the entry.
  eval({w("task_product_name_entry"), "delete", 0, "end"});
  eval({w("task_product_name_entry"), "insert", 0, "保温杯"});
  const auto& base = page_->params_panel().pairs(PairList::base);
  // Position 5 in the base list is the concurrency spinbox. Reordering the base pairs means
  // changing this index, and 15 and 16 in the GIF test.
  const std::string concurrency = base[5].control;
  eval({concurrency, "set", 7});
  // The runner list holds the text mode first and the layout second.
  const auto& runner = page_->params_panel().pairs(PairList::runner);
  eval({runner[0].control, "set", "手动输入"});
  eval({runner[1].control, "set", "两行"});
  const ojson settings = app_->window_settings().collect();
  EXPECT_EQ(settings["storage_mode"], "总文件夹");
  EXPECT_EQ(settings["builtin_product_name"], "保温杯");
  EXPECT_EQ(settings["concurrency"], 7);
  EXPECT_EQ(settings["runner_text_mode"], "手动输入");
  EXPECT_EQ(settings["runner_text_layout"], "两行");
}

TEST_F(TaskParamsWindowTest, SaveButtonLeadsTheActionButtons) {
  const auto buttons = page_->task_action_buttons();
  // Stops here on a wrong count, since an empty list would make buttons[0] invalid.
  ASSERT_EQ(buttons.size(), 5u);
  EXPECT_EQ(buttons[0].path(), w("task_save_btn"));
  EXPECT_EQ(buttons[0].label(), "保存设置");
}

}  // namespace
}  // namespace kestrune
