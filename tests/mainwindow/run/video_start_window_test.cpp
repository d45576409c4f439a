// Start in the two video work modes of the real main window under Xvfb: the
// video relay and the image host are loopback fakes, dialogs are recorded.
// Each run goes to its end with its log lines, its saved videos and the idle
// run bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/builtin_service.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/video/video_task_client.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/video_fakes.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace fs = std::filesystem;
using testing::ImageHostFake;
using testing::ProviderReply;
using testing::VideoRelayFake;

const std::string kVideoBytes = "\x00\x00\x00\x18" "ftypmp42" + std::string(1024, 'v');

class VideoStartWindowTest : public testing::ProviderWindowTest {
 protected:
  VideoRelayFake relay;
  ImageHostFake image_host;
  testing::ManualClock clock;
  std::shared_ptr<const BuiltinServiceValues> saved_service;

  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (!app_) return;
    use_fake_route();
    saved_service = builtin_service();
    testing::use_video_fakes(relay, image_host, clock);
    testing::serve_videos(relay, 3, kVideoBytes, "w");
    image_host.script(ImageHostFake::links(4));
  }
  void TearDown() override {
    testing::ProviderWindowTest::TearDown();
    set_video_client_timing({});
    if (saved_service) replace_builtin_service(*saved_service);
  }

  std::string state(std::string_view button) { return app_->tk().eval({*app_->widget(button), "cget", "-state"}); }
  bool idle() { return state(names::START_BTN) == "normal" && state(names::STOP_BTN) == "disabled"; }
  void start(const std::string& mode, const std::string& prompts) {
    auto& vars = app_->variables();
    vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::WORK_MODE_VAR, mode);
    app_->apply_work_mode_ui();
    vars.set(names::VIDEO_MODEL_VAR, "seedance-2.0");
    vars.set(names::VIDEO_GPT_ENABLED_VAR, "0");
    app_->tk().eval({*app_->widget(names::TEXT_PROMPT_TEXT), "delete", "1.0", "end"});
    app_->tk().eval({*app_->widget(names::TEXT_PROMPT_TEXT), "insert", "1.0", prompts});
    app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  }
  std::vector<std::string> saved_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(output_dir(), ec))
      if (e.path().extension() == ".mp4") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string video_log_text() { return app_->tk().eval({*app_->widget(names::VIDEO_LOG_TEXT), "get", "1.0", "end"}); }
};

TEST_F(VideoStartWindowTest, TextToVideoRunsToItsEnd) {
  start("文生视频", "旋转展示茶杯\n\n花瓶特写");
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"text_00001-video.mp4", "text_00002-video.mp4"})) << dialog_text();
  EXPECT_EQ(relay.post_count(), 2u);
  EXPECT_NE(video_log_text().find("完成：text_00002-video.mp4"), std::string::npos) << video_log_text();
}

TEST_F(VideoStartWindowTest, ImageToVideoRunsToItsEnd) {
  start("图生视频", "产品旋转展示");
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(relay.post_count(), 1u) << dialog_text();
  EXPECT_EQ(image_host.upload_count(), 2u);
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"杯子-video.mp4"}));
  EXPECT_NE(video_log_text().find("已上传 2 张参考图：@image1=杯子.png；@image2=花瓶.png"), std::string::npos)
      << video_log_text();
  EXPECT_NE(video_log_text().find("完成：杯子-video.mp4"), std::string::npos) << video_log_text();
}

TEST_F(VideoStartWindowTest, RefusalShowsItsWarningAndChangesNothing) {
  start("文生视频", "   ");
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_TRUE(idle());
  EXPECT_EQ(relay.post_count(), 0u);
}

}  // namespace
}  // namespace kestrune
