// Closing the real main window under Xvfb, the route pointed at a loopback
// provider: idle it closes at once; during a batch whose replies are slow it
// asks first, submits nothing more, and closes only once every request
// already sent (and so paid for) has its result saved, with the batch's
// progress text telling the truth.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "batch/resume_records.h"
#include "mainwindow/provider_window_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

class WindowCloseTest : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (!app_) return;
    app_->workspace->show_editor();
    use_fake_route();
  }

  void choose_image_to_image(int photos, int concurrency) {
    for (int i = 0; i < photos; ++i)
      testing::write_file(input_dir() / fmt::format("产品{}.png", i),
                          testing::png_of(testing::solid(64, 48, {40, 40, 200})));
    ProviderWindowTest::choose_image_to_image(concurrency);
  }
  // What the window manager's close button runs.
  void close_button() { app_->tk().eval({"eval", app_->tk().eval({"wm", "protocol", ".", "WM_DELETE_WINDOW"})}); }
  std::string progress_text() {
    std::ifstream in(output_dir() / std::string(batch::PROGRESS_TEXT_NAME));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t sent() { return fake_.received(testing::PROVIDER_EDITS_PATH).size(); }
};

TEST_F(WindowCloseTest, AnIdleWindowClosesAtOnceWithoutAsking) {
  close_button();
  EXPECT_FALSE(app_->tk().root_exists());
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
}

TEST_F(WindowCloseTest, ClosingDuringARunWaitsUntilEveryPaidReplyIsSaved) {
  auto slow = testing::ProviderReply::image();
  slow.delay = 1500ms;
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, slow);
  // Two of the fixture's photos and four more, two requests at a time.
  choose_image_to_image(4, 2);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return sent() >= 2; })) << dialog_text();

  // The user declines first: the run goes on and the window stays.
  dialogs_->yes_no_answers.push_back(false);
  close_button();
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "yes_no");
  EXPECT_TRUE(app_->tk().root_exists());
  EXPECT_TRUE(app_->worker_alive.load());

  // Then agrees: the waiting window shows while the replies are out.
  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_TRUE(app_->tk().root_exists());
  EXPECT_EQ(app_->tk().eval({"winfo", "exists", ".close_wait"}), "1");
  // A second close request while waiting asks nothing more.
  close_button();
  EXPECT_EQ(dialogs_->calls.size(), 2u) << dialog_text();

  ASSERT_TRUE(pump_until([&] { return !app_->tk().root_exists(); })) << dialog_text();
  EXPECT_FALSE(app_->worker_alive.load());
  // The rest of the six photos was never submitted, and every request that
  // went out has its result saved.
  EXPECT_LT(sent(), 6u);
  EXPECT_EQ(saved(output_dir()).size(), sent()) << dialog_text();
  const std::string progress = progress_text();
  EXPECT_EQ(progress.find(batch::STATUS_RUNNING), std::string::npos) << progress;
  EXPECT_NE(progress.find(batch::STATUS_STOPPED), std::string::npos) << progress;
}

TEST_F(WindowCloseTest, LeavingAtOnceClosesTheWindowWhileTheRunStillWaits) {
  auto slow = testing::ProviderReply::image();
  slow.delay = 2000ms;
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, slow);
  choose_image_to_image(0, 1);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return sent() >= 1; })) << dialog_text();
  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_TRUE(app_->tk().root_exists());
  app_->tk().eval({".close_wait.leave", "invoke"});
  EXPECT_FALSE(app_->tk().root_exists());
}

}  // namespace
}  // namespace kestrune
