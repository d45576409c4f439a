// The task page inside the real main window under Xvfb: its folder cards show
// and edit the main window's own folder variables, so a folder chosen on the
// page is the one in the main window's field, and the other way round.
#include <gtest/gtest.h>

#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "workspace/task_page/task_page.h"

namespace kestrune {
namespace {

namespace names = window_names;

class TaskPageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const std::filesystem::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }

  testing::TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(TaskPageWindowTest, FolderCardsShareTheMainWindowsFolderVariables) {
  workspace::TaskPage& page = app_->pages().workspace()->task_page();
  const std::string own_input = app_->widget(names::INPUT_DIR_ENTRY).value();
  const std::string card_input = page.entry("task_input_entry").entry();
  const std::string card_output = page.entry("task_output_entry").entry();

  dialogs_->folder_answers.push_back(std::filesystem::path("/photos/新品 01"));
  page.choose_task_input();
  EXPECT_EQ(app_->variables().get(names::INPUT_DIR_VAR), "/photos/新品 01");
  EXPECT_EQ(eval({own_input, "get"}), "/photos/新品 01");
  EXPECT_EQ(eval({card_input, "get"}), "/photos/新品 01");

  // Typed on the page: the main window's variable; set by the main window:
  // the page's field.
  eval({card_output, "delete", 0, "end"});
  eval({card_output, "insert", 0, "/results"});
  EXPECT_EQ(app_->variables().get(names::OUTPUT_DIR_VAR), "/results");
  app_->variables().set(names::INPUT_DIR_VAR, "/elsewhere");
  EXPECT_EQ(eval({card_input, "get"}), "/elsewhere");
}

}  // namespace
}  // namespace kestrune
