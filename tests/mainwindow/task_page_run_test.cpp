// One run started from the workspace's task page in the real main window
// under Xvfb: a playbook of the pattern-remix entrance filled by opening it,
// two of its styles selected, two photographs in the input folder, the route pointed at a loopback provider.
// "开始生成" on the task page writes the run into the window and starts it;
// the results reach the task page's preview through the refresh and the home
// page's recent-works strip.
#include <gtest/gtest.h>

#include <map>

#include "catalog/entry_catalog.h"
#include "core/settings_file.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "workspace/task_page/task_launch_rules.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"
#include "workspace/shell/visual_workspace.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

class TaskPageRunTest : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (app_) use_fake_route();
  }

  // The label shows a decoded thumbnail.
  bool shows_photo(const std::string& label) {
    return !label.empty() && app_->tk().eval({"winfo", "exists", label}) == "1" &&
           !app_->tk().eval({label, "cget", "-image"}).empty();
  }
};

TEST_F(TaskPageRunTest, StartOnTheTaskPageRunsTwoStylesAndShowsTheResults) {
  open_iron_art_playbook(4);
  if (HasFatalFailure()) return;
  workspace::TaskPage& page = app_->pages().workspace()->task_page();
  app_->tk().eval({"event", "generate", page.button("task_start_btn").path(), "<Button-1>"});
  settle();
  ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();
  EXPECT_EQ(app_->variables().get(names::WORK_MODE_VAR), "图生图");

  // Two photographs, one prompt of each of the two styles.
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && saved(output_dir()).size() >= 4; }))
      << dialog_text();
  EXPECT_EQ(saved(output_dir()).size(), 4u);
  const auto requests = fake_.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(requests.size(), 4u);
  std::map<std::string, int> by_style;
  for (const auto& request : requests) {
    std::string prompt;
    for (const auto& field : request.fields)
      if (field.name == "prompt") prompt = field.data;
    for (const char* style : {"曼陀罗填充铁艺画", "低多边形铁艺线稿"})
      if (prompt.find(style) != std::string::npos) ++by_style[style];
  }
  EXPECT_EQ(by_style, (std::map<std::string, int>{{"曼陀罗填充铁艺画", 2}, {"低多边形铁艺线稿", 2}}));
  // The settings the run started from carry the task page's prompt jobs.
  const ojson settings = load_settings(runtime_.path());
  ASSERT_EQ(settings["tertiary_prompt_jobs"].size(), 2u);
  EXPECT_EQ(settings["tertiary_prompt_jobs"][0]["style_name"], "曼陀罗填充");
  EXPECT_EQ(settings["tertiary_prompt_jobs"][1]["style_name"], "低多边形");
  EXPECT_EQ(settings["multi_style_selection"], true);
  EXPECT_EQ(settings["entry_category_key"], "pattern_remix");

  // The refresh draws the results into the task page's preview and, once
  // the run is over, says so.
  auto all_shown = [&](auto thumbnail) {
    for (size_t i = 0; i < 4; ++i)
      if (!shows_photo(thumbnail(i))) return false;
    return true;
  };
  ASSERT_TRUE(pump_until([&] { return all_shown([&](size_t i) { return page.task_preview_thumbnail(i); }); }, 15s))
      << dialog_text();
  EXPECT_TRUE(pump_until([&] {
    return app_->variables().get(workspace::TASK_STATUS_VAR) == "生成任务已结束，可在下方查看结果。";
  }, 5s));

  // Home: the recent-works strip shows the same results.
  app_->pages().workspace()->show_home();
  ASSERT_TRUE(pump_until(
      [&] { return all_shown([&](size_t i) { return app_->pages().workspace()->home_thumbnail(i); }); }, 15s));
}

// A style reference the launch left goes from the settings once the user
// picks a fixed reference folder of their own.
TEST_F(TaskPageRunTest, AChosenReferenceFolderReplacesTheLaunchsStyleReference) {
  workspace::LaunchWrites writes;
  writes.tertiary_style_reference_path = "/风格/参考.png";
  writes.active_entry_category_key = "pattern_remix";
  app_->apply_task_launch_state(writes);
  EXPECT_EQ(app_->window_settings().collect()["tertiary_style_reference"], "/风格/参考.png");
  dialogs_->folder_answers.push_back(input_dir());
  app_->choose_reference_dir();
  const ojson settings = app_->window_settings().collect();
  EXPECT_EQ(settings["tertiary_style_reference"], "");
  EXPECT_EQ(settings["entry_category_key"], "pattern_remix");
  EXPECT_EQ(settings["reference_dir"], input_dir().string());
}

}  // namespace
}  // namespace kestrune
