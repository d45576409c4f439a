// Start and Stop in the real main window under Xvfb: the route points at a
// loopback provider, dialogs are recorded, and the buttons of the run bar are
// invoked as a user presses them. A small image-to-image batch and a small
// text-to-image run go to their end with their cards in the results pane;
// Stop in the middle of a batch hands the run bar back at once while the
// request already sent is still saved.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "ui/native_window.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;
using testing::TempDir;

class GenerationStartTest : public testing::ProviderEditorTest {
 protected:
  std::string state(std::string_view button) {
    return app_->tk().eval({*app_->widget(button), "cget", "-state"});
  }
  bool idle() {
    return state(names::START_BTN) == "normal" && state(names::PAUSE_BTN) == "disabled" &&
           state(names::STOP_BTN) == "disabled";
  }
  void press(std::string_view button) { app_->tk().eval({*app_->widget(button), "invoke"}); }
};

TEST_F(GenerationStartTest, StartRunsAnImageToImageBatchToItsEnd) {
  choose_image_to_image(4);
  ASSERT_TRUE(idle());
  press(names::START_BTN);
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  EXPECT_EQ(state(names::START_BTN), "disabled");
  EXPECT_EQ(state(names::STOP_BTN), "normal");
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  pump_until([&] { return app_->results_previews().cards().size() >= 2; }, 10s);
  EXPECT_EQ(saved(output_dir()).size(), 2u);
  EXPECT_EQ(app_->results_previews().cards().size(), 2u) << dialog_text();
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), 2u);
}

// A seller's folder holding files that are no pictures beside the photos: the
// photos go out, those files never reach the provider, and the run log names
// each of them with the reason and its code.
TEST_F(GenerationStartTest, FilesThatAreNoPicturesAreNeverSentAndTheRunLogNamesThem) {
  const std::vector<testing::NotAPicture> bad = testing::not_pictures();
  for (const auto& file : bad) testing::write_file(input_dir() / file.file_name, file.bytes);
  choose_image_to_image(4);
  press(names::START_BTN);
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  pump_until([&] { return app_->results_previews().cards().size() >= 2; }, 10s);
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), 2u) << dialog_text();
  EXPECT_EQ(saved(output_dir()).size(), 2u);
  const std::optional<fs::path> log = app_->current_run_log_file();
  ASSERT_TRUE(log);
  const std::string text = testing::read_file(*log);
  for (const auto& file : bad) {
    SCOPED_TRACE(file.name);
    const std::string stem = fs::path(file.file_name).stem().string();
    EXPECT_NE(text.find("未完成：" + stem + " 第 1 张；未提交。参考图无法读取为图片：" + file.file_name +
                        "（错误代码：E-REF-NOT-IMAGE）"),
              std::string::npos)
        << text;
  }
}

TEST_F(GenerationStartTest, StartRunsATextToImageRunToItsEnd) {
  choose_text_to_image(output_dir(), "红色茶杯\n\n蓝色花瓶\n\n绿色台灯", 5);
  press(names::START_BTN);
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  pump_until([&] { return app_->results_previews().cards().size() >= 3; }, 10s);
  std::vector<std::string> names;
  for (const auto& p : saved(output_dir())) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"text2image_00001.png", "text2image_00002.png",
                                              "text2image_00003.png"}))
      << dialog_text();
  EXPECT_EQ(app_->results_previews().cards().size(), 3u);
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 3u);
}

TEST_F(GenerationStartTest, StopInMidBatchIdlesAtOnceAndTheSentRequestIsSaved) {
  // One task at a time, each answered only after a while: Stop comes while
  // the first request is out.
  auto slow = testing::ProviderReply::image();
  slow.delay = 3000ms;
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, slow);
  choose_image_to_image(1);
  press(names::START_BTN);
  ASSERT_TRUE(pump_until([&] { return fake_.received(testing::PROVIDER_EDITS_PATH).size() >= 1; }))
      << dialog_text();
  press(names::STOP_BTN);
  EXPECT_TRUE(idle());
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive(); }));
  pump_until([&] { return !app_->results_previews().cards().empty(); }, 10s);
  EXPECT_TRUE(idle());
  EXPECT_EQ(fake_.received(testing::PROVIDER_EDITS_PATH).size(), 1u);
  EXPECT_EQ(saved(output_dir()).size(), 1u);
  EXPECT_EQ(app_->results_previews().cards().size(), 1u);
}

TEST_F(GenerationStartTest, AnOlderRunsEndLeavesTheNewerRunsBarAndAClosedWindowIsLeftAlone) {
  MainRunHost host(app_->main_run_link(), {});
  host.active_generation_run_id() = 2;
  app_->show_run_bar_running();
  host.reset_run_controls(1);
  settle();
  EXPECT_EQ(state(names::START_BTN), "disabled");
  EXPECT_EQ(state(names::STOP_BTN), "normal");
  host.reset_run_controls(2);
  EXPECT_TRUE(pump_until([&] { return idle(); }, 10s));

  // A run that outlives the window reaches nothing of it and reads itself as
  // stopped.
  app_.reset();
  host.log("迟到的一行");
  host.reset_run_controls(std::nullopt);
  host.add_preview("/nowhere.png");
  EXPECT_TRUE(host.stop_flag().load());
  EXPECT_THROW(host.new_run_log("文生图"), Error);
}

// A member of the window that ends after the window's own body has run, as
// the others do: whether a run thread would still reach the window then.
class LinkAtItsEnd : public ui::NativeWindow {
 public:
  LinkAtItsEnd(std::shared_ptr<MainRunLink> link, std::optional<bool>& reached)
      : link_(std::move(link)), reached_(reached) {}
  ~LinkAtItsEnd() override {
    std::lock_guard lock(link_->mutex);
    reached_ = link_->app != nullptr;
  }
  void set_undecorated() override {}
  void mark_normal_window() override {}
  std::optional<ui::ScreenRect> work_area() override { return std::nullopt; }
  bool supports_moveresize() override { return false; }
  void begin_moveresize(int, int, ui::MoveResize) override {}
  void set_theme_variant(bool) override {}

 private:
  std::shared_ptr<MainRunLink> link_;
  std::optional<bool>& reached_;
};

TEST_F(GenerationStartTest, TheRunLinkIsCutBeforeTheWindowsMembersEnd) {
  std::optional<bool> reached;
  app_->chrome().set_native_window(std::make_unique<LinkAtItsEnd>(app_->main_run_link(), reached));
  app_.reset();
  ASSERT_TRUE(reached.has_value());
  EXPECT_FALSE(*reached) << "a run thread could post through a mailbox that is gone";
}

}  // namespace
}  // namespace kestrune
