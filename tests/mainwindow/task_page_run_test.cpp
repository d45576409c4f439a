// One run started from the workspace's task page in the real main window
// under Xvfb: a playbook of the pattern-remix entrance with its styles, two
// photographs in the input folder, the route pointed at a loopback provider.
// "开始生成" on the task page writes the run into the window and starts it;
// the results reach the task page's preview through the refresh and the home
// page's recent-works strip.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "catalog/entry_catalog.h"
#include "core/settings_file.h"
#include "fakes/provider_fake.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "workspace/task_launch_rules.h"
#include "workspace/task_page.h"
#include "workspace/task_rules_appliers.h"
#include "workspace/visual_workspace.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;
using testing::TempDir;

class TaskPageRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestrune::testing::display_available()) GTEST_SKIP() << "no display";
    keys_.set("QVRN_IMAGE_API_KEY", "sk-route");
    fake_.set_standing(testing::PROVIDER_EDITS_PATH, testing::ProviderReply::image());
    fs::create_directories(input_dir());
    testing::write_file(input_dir() / "杯子.png", testing::png_of(testing::solid(64, 48, {200, 40, 40})));
    testing::write_file(input_dir() / "花瓶.png", testing::png_of(testing::solid(48, 64, {40, 160, 40})));

    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    routes_.use(ojson{{"r1", testing::fake_route(fake_)}}, "r1");
    settle();
  }
  void TearDown() override {
    if (!app_) return;
    pump_until([&] { return !app_->worker_alive.load(); }, 60s);
    app_.reset();
  }

  fs::path input_dir() const { return work_.path() / "输入"; }
  fs::path output_dir() const { return work_.path() / "输出"; }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      app_->tk().update();
      std::this_thread::sleep_for(2ms);
    }
  }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      app_->tk().update();
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  std::vector<fs::path> saved() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(output_dir(), ec))
      if (e.is_regular_file() && (e.path().extension() == ".jpg" || e.path().extension() == ".png") &&
          !e.path().parent_path().filename().string().starts_with("未完成图片"))
        out.push_back(e.path());
    return out;
  }
  std::string report() {
    std::string out = "PANE " + app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}) + "\n";
    for (const auto& c : dialogs_->calls) out += c.kind + " " + c.title + " " + c.message + "\n";
    return out;
  }
  // The label shows a decoded thumbnail.
  bool shows_photo(const std::string& label) {
    return !label.empty() && app_->tk().eval({"winfo", "exists", label}) == "1" &&
           !app_->tk().eval({label, "cget", "-image"}).empty();
  }

  // The iron-art playbook of the pattern-remix entrance as the filling
  // leaves it: single selection of a built-in style, one prompt a style.
  void open_playbook() {
    const auto& rows = app_->entry_catalog->tables()->img2img_methods;
    size_t entrance = rows.size();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == "pattern_remix") entrance = i;
    ASSERT_LT(entrance, rows.size());
    app_->workspace->open_img2img_playbook(entrance, 1, "铁艺画裂变");
    auto& vars = app_->variables();
    vars.set("task_style_select_mode_var", "单选");
    vars.set(workspace::TASK_STYLE_VAR, "1");
    vars.set(workspace::TASK_PROMPT_COUNT_VAR, "1");
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
    vars.set(names::STORAGE_MODE_VAR, "总文件夹");
    vars.set(names::CONCURRENCY_VAR, "4");
    settle();
  }

  testing::KeyGuard keys_;
  testing::RoutesGuard routes_;
  testing::ProviderFake fake_;
  TempDir runtime_;
  TempDir work_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(TaskPageRunTest, StartOnTheTaskPageRunsTheStylesAndShowsTheResults) {
  open_playbook();
  workspace::TaskPage& page = app_->workspace->task_page();
  app_->tk().eval({"event", "generate", page.button("task_start_btn").path(), "<Button-1>"});
  settle();
  ASSERT_TRUE(dialogs_->calls.empty()) << report();
  EXPECT_EQ(app_->variables().get(names::WORK_MODE_VAR), "图生图");

  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && saved().size() >= 2; })) << report();
  EXPECT_EQ(saved().size(), 2u);
  const auto requests = fake_.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    std::string prompt;
    for (const auto& field : request.fields)
      if (field.name == "prompt") prompt = field.data;
    EXPECT_NE(prompt.find("曼陀罗填充铁艺画"), std::string::npos) << prompt;
  }
  // The settings the run started from carry the task page's prompt job.
  const ojson settings = load_settings(runtime_.path());
  ASSERT_EQ(settings["tertiary_prompt_jobs"].size(), 1u);
  EXPECT_EQ(settings["tertiary_prompt_jobs"][0]["style_name"], "曼陀罗填充");
  EXPECT_EQ(settings["entry_category_key"], "pattern_remix");

  // The refresh draws both results into the task page's preview and, once
  // the run is over, says so.
  ASSERT_TRUE(pump_until([&] {
    return shows_photo(page.task_preview_thumbnail(0)) && shows_photo(page.task_preview_thumbnail(1));
  }, 15s)) << report();
  EXPECT_TRUE(pump_until([&] {
    return app_->variables().get(workspace::TASK_STATUS_VAR) == "生成任务已结束，可在下方查看结果。";
  }, 5s));

  // Home: the recent-works strip shows the same two, the newest first.
  app_->workspace->show_home();
  ASSERT_TRUE(pump_until([&] {
    return shows_photo(app_->workspace->home_thumbnail(0)) && shows_photo(app_->workspace->home_thumbnail(1));
  }, 15s));
}

// A style reference the launch left goes from the settings once the user
// picks a fixed reference folder of their own.
TEST_F(TaskPageRunTest, AChosenReferenceFolderReplacesTheLaunchsStyleReference) {
  workspace::LaunchWrites writes;
  writes.tertiary_style_reference_path = "/风格/参考.png";
  writes.active_entry_category_key = "pattern_remix";
  app_->apply_task_launch_state(writes);
  EXPECT_EQ(app_->collect_settings()["tertiary_style_reference"], "/风格/参考.png");
  dialogs_->folder_answers.push_back(input_dir());
  app_->choose_reference_dir();
  const ojson settings = app_->collect_settings();
  EXPECT_EQ(settings["tertiary_style_reference"], "");
  EXPECT_EQ(settings["entry_category_key"], "pattern_remix");
  EXPECT_EQ(settings["reference_dir"], input_dir().string());
}

}  // namespace
}  // namespace kestrune
