// Start in the two video work modes of the real main window under Xvfb: the
// video relay and the image host are loopback fakes, dialogs are recorded.
// Each run goes to its end with its log lines, its saved videos and the idle
// run bar; a run stopped while its video polls leaves the run bar to the run
// started after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "core/builtin_service.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/video/builtin_chat.h"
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

// Holds each poll pause of the video client (numbered from 1 across all runs)
// until the test opens it: a run's worker waits there as for a video still
// being made.
class PauseGate {
 public:
  void pause(std::size_t number) {
    std::unique_lock lock(mutex_);
    reached_ = std::max(reached_, number);
    changed_.notify_all();
    changed_.wait(lock, [&] { return opened_ >= number; });
  }
  std::size_t reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void open(std::size_t up_to) {
    std::lock_guard lock(mutex_);
    opened_ = std::max(opened_, up_to);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reached_ = 0;
  std::size_t opened_ = 0;
};

class VideoStartWindowTest : public testing::ProviderWindowTest {
 protected:
  VideoRelayFake relay;
  ImageHostFake image_host;
  testing::ManualClock clock;
  std::shared_ptr<const BuiltinServiceValues> saved_service;
  PauseGate gate;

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
    gate.open(std::numeric_limits<std::size_t>::max());  // no worker stays held once the test ended
    testing::ProviderWindowTest::TearDown();
    set_video_client_timing({});
    set_builtin_chat_timing({});
    if (saved_service) replace_builtin_service(*saved_service);
  }

  std::string state(std::string_view button) { return app_->tk().eval({*app_->widget(button), "cget", "-state"}); }
  bool idle() { return state(names::START_BTN) == "normal" && state(names::STOP_BTN) == "disabled"; }
  bool running() { return state(names::START_BTN) == "disabled" && state(names::STOP_BTN) == "normal"; }
  bool video_log_has(std::string_view line) { return video_log_text().find(line) != std::string::npos; }
  void start(const std::string& mode, const std::string& prompts, bool writer = false) {
    auto& vars = app_->variables();
    vars.set(names::OUTPUT_DIR_VAR, output_dir().string());
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::WORK_MODE_VAR, mode);
    app_->apply_work_mode_ui();
    vars.set(names::VIDEO_MODEL_VAR, "seedance-2.0");
    vars.set(names::VIDEO_GPT_ENABLED_VAR, writer ? "1" : "0");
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
  // The summary is our own line: shown as written, not as an error code.
  EXPECT_TRUE(video_log_has("] 视频任务结束：已处理 2 个，成功 2，失败 0\n")) << video_log_text();
  EXPECT_FALSE(video_log_has("错误代码")) << video_log_text();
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

TEST_F(VideoStartWindowTest, ImageToVideoWritesThePromptBeforeItPublishesAPhoto) {
  testing::ChatCompletionsFake chat;
  testing::BuiltinChatRoute route{chat, "sk-chat-window-0001"};
  BuiltinChatTiming timing;
  timing.pause = [](ClientClock::duration, const std::function<bool()>&) { return false; };
  set_builtin_chat_timing(timing);
  std::optional<std::size_t> uploads_when_asked;
  chat.respond([&](const testing::ProviderRequest&) -> std::optional<ProviderReply> {
    if (!uploads_when_asked) uploads_when_asked = image_host.upload_count();
    return std::nullopt;
  });

  // The key is refused: the product is listed unfinished with its reason,
  // and nothing went public or to the relay.
  chat.script({testing::ChatCompletionsFake::unauthorized()});
  start("图生视频", "", /*writer=*/true);
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(chat.request_count(), 1u);
  EXPECT_EQ(image_host.upload_count(), 0u);
  EXPECT_EQ(relay.post_count(), 0u);
  EXPECT_TRUE(saved_names().empty());
  EXPECT_TRUE(video_log_has("] 杯子：提示词未写成，参考图未上传、视频未发送 · 服务请求失败 [错误代码：HTTP-401]\n"))
      << video_log_text();
  EXPECT_TRUE(video_log_has("] 杯子未完成，详情请查看运行日志；继续下一个产品\n")) << video_log_text();

  // The writer answers: the same start makes the video, the photos published
  // only after the prompt was written.
  uploads_when_asked.reset();
  chat.set_standing(testing::ChatCompletionsFake::reply("镜头缓慢推进，展示杯子与花瓶。"));
  start("图生视频", "", /*writer=*/true);
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(uploads_when_asked, std::optional<std::size_t>(0));
  EXPECT_EQ(image_host.upload_count(), 2u);
  EXPECT_EQ(relay.post_count(), 1u);
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"杯子-video.mp4"}));
  EXPECT_TRUE(video_log_has("写词完成：杯子，正在发送视频任务")) << video_log_text();
}

TEST_F(VideoStartWindowTest, ANewStartAfterStopLeavesTheButtonsToTheNewerRun) {
  // Each video is still being made at its first poll; the gate holds the
  // pause after it.
  for (const char* id : {"w1", "w2"})
    relay.script_task(id, {VideoRelayFake::status(id, "processing"), VideoRelayFake::done(id)});
  clock.on_pause = [this](std::size_t number) { gate.pause(number); };

  start("文生视频", "旋转展示茶杯");
  ASSERT_TRUE(pump_until([&] { return gate.reached() >= 1; })) << dialog_text();
  app_->tk().eval({*app_->widget(names::STOP_BTN), "invoke"});
  EXPECT_TRUE(idle());
  start("文生视频", "花瓶特写");
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return gate.reached() >= 2; })) << dialog_text();
  EXPECT_TRUE(running());

  // The stopped run's video was paid for: it is fetched and saved, and the
  // run's end leaves the newer run's buttons alone.
  gate.open(1);
  ASSERT_TRUE(pump_until([&] { return video_log_has("已停止新任务：已处理 1 个，成功 1，失败 0"); }))
      << video_log_text();
  settle();
  EXPECT_TRUE(running()) << video_log_text();
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"text_00001-video.mp4"}));

  gate.open(2);
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && idle(); })) << dialog_text();
  settle();
  // The newer run never picked the name the older one was still saving to.
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"text_00001-video.mp4", "text_00001-video_2.mp4"}));
  EXPECT_EQ(relay.post_count(), 2u);
  EXPECT_TRUE(video_log_has("视频任务结束：已处理 1 个，成功 1，失败 0")) << video_log_text();
  EXPECT_FALSE(video_log_has("错误代码")) << video_log_text();
}

TEST_F(VideoStartWindowTest, RefusalShowsItsWarningAndChangesNothing) {
  start("文生视频", "   ");
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_TRUE(idle());
  EXPECT_EQ(relay.post_count(), 0u);
}

}  // namespace
}  // namespace kestrune
