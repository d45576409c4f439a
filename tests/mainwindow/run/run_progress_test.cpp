// What the real main window shows of a running batch under Xvfb, the route
// pointed at a loopback provider: the progress bar moves with every settled
// task, and a run that ends before submitting anything says why.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "images/image_fixtures.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "workspace/task_page/task_launch_rules.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

class RunProgressTest : public testing::ProviderEditorTest {
 protected:
  double bar(const char* option) { return std::stod(app_->tk().eval({*app_->widget(names::PROGRESS), "cget", option})); }
};

TEST_F(RunProgressTest, TheBarFollowsEverySettledTaskOfATwelveTaskBatch) {
  for (int i = 0; i < 10; ++i)
    testing::write_file(input_dir() / fmt::format("产品{:02}.png", i),
                        testing::png_of(testing::solid(64, 48, {40, 200, 40})));
  auto paced = testing::ProviderReply::image();
  paced.delay = 150ms;
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, paced);
  choose_image_to_image(2);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  std::vector<double> samples;
  ASSERT_TRUE(pump_until([&] {
    samples.push_back(bar("-value"));
    return !app_->run_control().worker_alive();
  })) << dialog_text();
  pump_until([&] { return bar("-value") >= 12; }, 10s);
  EXPECT_EQ(bar("-maximum"), 12);
  EXPECT_EQ(bar("-value"), 12);
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), 12u);
  // Rising, never falling, through the values in between.
  std::set<double> between;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(samples[i], samples[i - 1]) << "sample " << i;
    }
    if (samples[i] > 0 && samples[i] < 12) between.insert(samples[i]);
  }
  EXPECT_GE(between.size(), 4u) << "the bar jumped instead of following the tasks";
}

TEST_F(RunProgressTest, ARunThatFindsNothingToDoSaysWhy) {
  // Photos only in a sub-folder, with an entrance that reads the folder itself.
  for (const char* name : {"杯子.png", "花瓶.png"}) fs::remove(input_dir() / name);
  testing::write_file(input_dir() / "子文件夹" / "杯子.png", testing::png_of(testing::solid(64, 48, {1, 2, 3})));
  choose_image_to_image(2);
  app_->apply_task_launch_state({.root_images_only = true});
  app_->variables().set(workspace::TASK_STATUS_VAR, "正在生成，请等待。");
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive(); })) << dialog_text();
  EXPECT_TRUE(pump_until([&] {
    return app_->variables().get(workspace::TASK_STATUS_VAR) == "没有发现可处理的产品图片。";
  }, 10s)) << app_->variables().get(workspace::TASK_STATUS_VAR);
  // The task page's refresh keeps the reason instead of a plain "ended".
  app_->pages().workspace()->show_home();
  settle();
  EXPECT_EQ(app_->variables().get(workspace::TASK_STATUS_VAR), "没有发现可处理的产品图片。");
  const std::string pane = app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"});
  EXPECT_NE(pane.find("没有发现可处理的产品图片。"), std::string::npos) << pane;
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), 0u);
}

// An interrupted batch gathers its unsent photos into a folder of the output
// folder: the works galleries must never show them as results.
TEST_F(RunProgressTest, AfterAnInterruptedBatchTheWorksHoldNoSourcePhoto) {
  auto slow = testing::ProviderReply::image();
  slow.delay = 1500ms;
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, slow);
  choose_image_to_image(1);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return fake_.received(testing::PROVIDER_EDITS_PATH).size() >= 1; })) << dialog_text();
  app_->tk().eval({*app_->widget(names::STOP_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive(); })) << dialog_text();
  // The unsent photo sits in the gathered folder beside the one result.
  size_t gathered = 0;
  for (auto& e : fs::recursive_directory_iterator(output_dir()))
    if (e.path().extension() == ".png" && e.path().parent_path().filename().string().starts_with("未完成图片_"))
      ++gathered;
  ASSERT_EQ(gathered, 1u) << dialog_text();
  ASSERT_EQ(saved(output_dir()).size(), 1u) << dialog_text();

  std::vector<std::string> works;
  ASSERT_TRUE(pump_until([&] {
    works = app_->pages().workspace()->all_output_paths();
    return !works.empty();
  }, 20s));
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(fs::path(works[0]), saved(output_dir())[0]);
}

}  // namespace
}  // namespace kestrune
