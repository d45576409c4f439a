// Start in the two video work modes of the real main window under Xvfb: the
// video relay and the image host are loopback fakes, dialogs are recorded.
// Each run goes to its end with its log lines, its saved videos and the idle
// run bar; a run stopped while its video polls leaves the run bar to the run
// started after it. A run killed (SIGKILL, in a process of its own) after
// saving its first video and while its second is being made is started
// again with the same input: the window asks, and makes only the videos not
// saved yet or, when told so, all of them; the paid second video is fetched
// either way. A run that ended makes new videos without asking.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "core/builtin_service.h"
#include "core/text.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/image_client_test_support.h"
#include "generation/video/builtin_chat.h"
#include "generation/video/video_task_client.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/run/video_fakes.h"
#include "mainwindow/run/video_run.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/run_outcome.h"
#include "support/test_support.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

namespace names = window_names;
namespace fs = std::filesystem;
using testing::ImageHostFake;
using testing::ProviderReply;
using testing::VideoRelayFake;

const std::string kStartVideoBytes = kestrune::testing::mp4_bytes(1024);
// The video of each task, told apart by its id.
std::string video_of(const std::string& task_id) { return kStartVideoBytes + task_id; }

// What the parent hands the run it kills: the relay and the output folder.
constexpr const char* kVideoChildVariable = "KESTRUNE_VIDEO_KILLED_RUN";
constexpr const char* kVideoChildTest = "VideoStartWindowTest.KilledRunChild";
const std::string kThreeVideoPrompts = "第一段\n\n第二段\n\n第三段";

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
  // Each test has user folders (and so records) of its own; the killed child
  // is handed the parent's.
  const char* child_ = std::getenv(kVideoChildVariable);
  std::optional<testing::PrivateUserFolders> folders_;
  testing::EnvGuard child_folders_;
  VideoRelayFake relay;
  ImageHostFake image_host;
  testing::ManualClock clock;
  std::shared_ptr<const BuiltinServiceValues> saved_service;
  PauseGate gate;

  static constexpr const char* kFolderVariables[] = {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};

  VideoStartWindowTest() {
    if (!child_) {
      folders_.emplace();
      return;
    }
    const ojson folders = ojson::parse(child_).at("folders");
    for (const char* name : kFolderVariables) child_folders_.set(name, folders.at(name).get<std::string>());
  }

  void SetUp() override {
    testing::ProviderWindowTest::SetUp();
    if (!app_) return;
    use_fake_route();
    saved_service = builtin_service();
    testing::use_video_fakes(relay, image_host, clock);
    testing::serve_videos(relay, 3, kStartVideoBytes, "w");
    image_host.script(ImageHostFake::links(4));
    if (child_) {
      // The parent's relay, polled with the client's own pauses until the
      // parent kills this process.
      BuiltinServiceValues v = *builtin_service();
      v.video_url = ojson::parse(child_).at("video_url").get<std::string>();
      replace_builtin_service(std::move(v));
      set_video_client_timing({});
    }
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
    start_into(output_dir(), mode, prompts, writer);
  }
  void start_into(const fs::path& output, const std::string& mode, const std::string& prompts, bool writer = false) {
    auto& vars = app_->variables();
    vars.set(names::OUTPUT_DIR_VAR, output.string());
    vars.set(names::INPUT_DIR_VAR, input_dir().string());
    vars.set(names::WORK_MODE_VAR, mode);
    app_->work_modes().apply();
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

  // Tasks w1 to w<count> as the relay creates them, each done at once with a
  // video of its own.
  void serve_own_videos(int count) {
    for (int i = 1; i <= count; ++i) {
      const std::string id = "w" + std::to_string(i);
      if (i > 3) relay.accept(id);  // SetUp scripted the first three
      relay.script_task(id, {VideoRelayFake::done(id)});
      relay.script_content(id, {VideoRelayFake::video(video_of(id))});
    }
  }
  std::string saved_text(const std::string& name) { return testing::read_file(output_dir() / name); }
  std::vector<std::string> posted_prompts() const {
    std::vector<std::string> out;
    for (const auto& r : relay.requests(testing::VIDEO_RELAY_PATH))
      if (r.method == "POST") out.push_back(ojson::parse(r.body).value("prompt", ""));
    return out;
  }
  // The records the runs left: pending videos and runs not ended.
  std::size_t records_left() {
    std::size_t count = 0;
    for (const char* folder : {"videos", "video_runs"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(recovery_root() / folder, ec)) count += e.is_regular_file() ? 1 : 0;
    }
    return count;
  }

  // A text-to-video run of three prompts in a process of its own, killed
  // once its first video is saved and while its second is being made; the
  // relay then finishes the second.
  void kill_during_second_video() {
    serve_own_videos(4);
    relay.script_task("w2", {VideoRelayFake::status("w2", "processing", 30)});
    testing::TempDir child_tmp;
    ojson spec{{"video_url", relay.video_url()}, {"output", output_dir().string()}, {"folders", ojson::object()}};
    for (const char* name : kFolderVariables) spec["folders"][name] = std::getenv(name);
    const std::string child_log = (work_.path() / "child.log").string();
    // The child's own temporary folders go with this test's.
    const pid_t child = static_cast<pid_t>(testing::start_self_test(
        kVideoChildTest, {std::string(kVideoChildVariable) + "=" + spec.dump(), "TMPDIR=" + child_tmp.path().string()}, child_log));
    ASSERT_GT(child, 0);

    const bool reached = pump_until(
        [&] {
          return fs::exists(output_dir() / "text_00001-video.mp4") &&
                 relay.relay().get_count(VideoRelayFake::task_path("w2")) >= 1;
        },
        std::chrono::seconds(180));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << testing::read_file(child_log);
    ASSERT_TRUE(WIFSIGNALED(status)) << testing::read_file(child_log);
    ASSERT_EQ(relay.post_count(), 2u);
    ASSERT_EQ(saved_names(), (std::vector<std::string>{"text_00001-video.mp4"}));
    relay.script_task("w2", {VideoRelayFake::done("w2")});
  }
};

TEST_F(VideoStartWindowTest, TextToVideoRunsToItsEnd) {
  start("文生视频", "旋转展示茶杯\n\n花瓶特写");
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"text_00001-video.mp4", "text_00002-video.mp4"})) << dialog_text();
  EXPECT_EQ(relay.post_count(), 2u);
  EXPECT_NE(video_log_text().find("完成：text_00002-video.mp4"), std::string::npos) << video_log_text();
  // The summary is our own line: shown as written, not as an error code.
  EXPECT_TRUE(video_log_has("] 视频任务结束：已处理 2 个，成功 2，失败 0\n")) << video_log_text();
  EXPECT_FALSE(video_log_has("错误代码")) << video_log_text();  // The run log opens on the folder the start took.
  EXPECT_TRUE(first_run_log_line().ends_with("] 本次使用的文件夹：保存文件夹 " + output_dir().string()))
      << first_run_log_line();
}

TEST_F(VideoStartWindowTest, ImageToVideoRunsToItsEnd) {
  start("图生视频", "产品旋转展示");
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(relay.post_count(), 1u) << dialog_text();
  EXPECT_EQ(image_host.upload_count(), 2u);
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"杯子-video.mp4"}));
  EXPECT_NE(video_log_text().find("已上传 2 张参考图：@image1=杯子.png；@image2=花瓶.png"), std::string::npos)
      << video_log_text();
  EXPECT_NE(video_log_text().find("完成：杯子-video.mp4"), std::string::npos) << video_log_text();  EXPECT_TRUE(first_run_log_line().ends_with("] 本次使用的文件夹：图片文件夹 " + input_dir().string() +
                                             "；保存文件夹 " + output_dir().string()))
      << first_run_log_line();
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
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  settle();
  EXPECT_EQ(chat.request_count(), 1u);
  EXPECT_EQ(image_host.upload_count(), 0u);
  EXPECT_EQ(relay.post_count(), 0u);
  EXPECT_TRUE(saved_names().empty());
  // The provider's own reason stays beside the words and the code.
  const std::string refused = "密钥未被服务接受；服务返回：Invalid token (request id: fake)（错误代码：HTTP-401）";
  EXPECT_TRUE(video_log_has("] 杯子：提示词未写成，参考图未上传、视频未发送 · " + refused + "\n")) << video_log_text();
  EXPECT_TRUE(video_log_has("] 失败：杯子 · " + refused + "；继续下一个产品\n")) << video_log_text();

  // The writer answers: the same start makes the video, the photos published
  // only after the prompt was written.
  uploads_when_asked.reset();
  chat.set_standing(testing::ChatCompletionsFake::reply("镜头缓慢推进，展示杯子与花瓶。"));
  start("图生视频", "", /*writer=*/true);
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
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
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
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

// Started by the tests below in a process of its own, which they kill.
TEST_F(VideoStartWindowTest, KilledRunChild) {
  if (!child_) KESTRUNE_SKIP_CHILD_ENTRY("started only by the killed-run tests");
  start_into(fs::u8path(ojson::parse(child_).at("output").get<std::string>()), "文生视频", kThreeVideoPrompts);
  pump_until([] { return false; }, std::chrono::seconds(300));
  ADD_FAILURE() << "the run was not killed";
}

TEST_F(VideoStartWindowTest, AStartAfterAKillMakesOnlyTheVideosNotSavedByDefault) {
  kill_during_second_video();
  if (HasFatalFailure()) return;

  start("文生视频", kThreeVideoPrompts);  // the question's default answer
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  settle();
  ASSERT_EQ(dialogs_->calls.size(), 1u) << dialog_text();
  EXPECT_EQ(dialogs_->calls[0].kind, "yes_no");
  EXPECT_EQ(dialogs_->calls[0].title, video_run::RESUME_VIDEOS_TITLE);
  EXPECT_EQ(dialogs_->calls[0].message, video_run::resume_videos_question(1, 3));
  // Video 2 was paid for before the kill and is fetched; only video 3 is new.
  EXPECT_EQ(relay.post_count(), 3u) << video_log_text();
  EXPECT_EQ(posted_prompts(), (std::vector<std::string>{"第一段", "第二段", "第三段"}));
  EXPECT_EQ(saved_names(),
            (std::vector<std::string>{"text_00001-video.mp4", "text_00002-video.mp4", "text_00003-video.mp4"}));
  EXPECT_EQ(saved_text("text_00001-video.mp4"), video_of("w1"));
  EXPECT_EQ(saved_text("text_00002-video.mp4"), video_of("w2"));
  EXPECT_EQ(saved_text("text_00003-video.mp4"), video_of("w3"));
  EXPECT_TRUE(video_log_has("已保存，不再制作：text_00001（text_00001-video.mp4）")) << video_log_text();
  EXPECT_TRUE(video_log_has("发现未取回的视频任务，继续获取原结果，不重新提交：text_00002")) << video_log_text();
  EXPECT_EQ(records_left(), 0u) << "a run that ended keeps no record";
}

TEST_F(VideoStartWindowTest, AStartAfterAKillAnsweredAllAgainMakesEveryVideoAndStillFetchesThePaidOne) {
  kill_during_second_video();
  if (HasFatalFailure()) return;

  dialogs_->yes_no_answers.push_back(false);
  start("文生视频", kThreeVideoPrompts);
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  settle();
  ASSERT_EQ(dialogs_->calls.size(), 1u) << dialog_text();
  EXPECT_EQ(dialogs_->calls[0].title, video_run::RESUME_VIDEOS_TITLE);
  EXPECT_EQ(relay.post_count(), 4u) << video_log_text();
  EXPECT_EQ(posted_prompts(), (std::vector<std::string>{"第一段", "第二段", "第一段", "第三段"}));
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"text_00001-video.mp4", "text_00001-video_2.mp4",
                                                     "text_00002-video.mp4", "text_00003-video.mp4"}));
  EXPECT_EQ(saved_text("text_00001-video.mp4"), video_of("w1"));
  EXPECT_EQ(saved_text("text_00001-video_2.mp4"), video_of("w3"));
  EXPECT_EQ(saved_text("text_00002-video.mp4"), video_of("w2"));
  EXPECT_EQ(saved_text("text_00003-video.mp4"), video_of("w4"));
  EXPECT_EQ(records_left(), 0u);
}

TEST_F(VideoStartWindowTest, ARunThatEndedIsMadeAgainAsNewVideosWithoutAQuestion) {
  serve_own_videos(6);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    start("文生视频", kThreeVideoPrompts);
    ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
    settle();
  }
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  EXPECT_EQ(relay.post_count(), 6u);
  EXPECT_EQ(saved_names(),
            (std::vector<std::string>{"text_00001-video.mp4", "text_00001-video_2.mp4", "text_00002-video.mp4",
                                      "text_00002-video_2.mp4", "text_00003-video.mp4", "text_00003-video_2.mp4"}));
  EXPECT_EQ(records_left(), 0u);
}

// A text-to-video run whose relay fails its creations in one way ends on what
// happened: the status counts the videos made and not made and names the
// main reason in words, the bar is never full for a run that made none, the
// results pane holds this run's videos only, and the video log names each
// failed video, a reason in words, then the code.
TEST_F(VideoStartWindowTest, EachKindOfFailureEndsTheRunWithWhatHappened) {
  start("文生视频", "旋转展示茶杯\n\n花瓶特写");
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && idle(); })) << dialog_text();
  ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(app_->variables().get(workspace::TASK_STATUS_VAR), RUN_ALL_DONE_STATUS);

  ProviderReply cut_short;
  cut_short.body = R"({"id": "w9", "object": "vid)";
  const struct {
    const char* name;
    ProviderReply reply;
    std::string code;
    bool only_the_second = false;
  } kinds[] = {
      {"key refused", ProviderReply::error(401, "Incorrect API key provided"), "HTTP-401"},
      {"service failed", ProviderReply::error(500, "upstream failed"), "HTTP-500"},
      {"body cut short", cut_short, "E-RESPONSE-INCOMPLETE"},
      {"a page, not a task", ProviderReply::html_page(), "E-RESPONSE-INCOMPLETE"},
      {"the second video fails", ProviderReply::error(500, "upstream failed"), "HTTP-500", true},
  };
  int round = 0;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const fs::path output = work_.path() / fmt::format("视频输出_{}", ++round);
    auto posts = std::make_shared<std::atomic<int>>(0);
    const std::string first_id = fmt::format("k{}", round);
    relay.script_task(first_id, {VideoRelayFake::done(first_id)});
    relay.script_content(first_id, {VideoRelayFake::video(video_of(first_id))});
    relay.relay().set_responder(testing::VIDEO_RELAY_PATH, [posts, first_id, reply = kind.reply,
                                                           only_the_second = kind.only_the_second](
                                                              const testing::ProviderRequest& r) {
      if (r.method != "POST") return std::optional<ProviderReply>();
      const bool first = posts->fetch_add(1) == 0;
      if (only_the_second && first)
        return std::optional<ProviderReply>(
            ProviderReply::json({{"id", first_id}, {"object", "video"}, {"status", "queued"}}));
      return std::optional<ProviderReply>(reply);
    });
    const size_t done = kind.only_the_second ? 1 : 0;
    // Prompts of their own: a creation whose reply could not be read may
    // have been paid for, and a run of the same prompts would not send it again.
    start_into(output, "文生视频", fmt::format("旋转展示茶杯 {0}\n\n花瓶特写 {0}", round));
    ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive && idle(); })) << dialog_text();
    settle();

    const std::string status = app_->variables().get(workspace::TASK_STATUS_VAR);
    EXPECT_EQ(status, fmt::format("{}：完成 {} 个，未完成 {} 个。主要原因：{}（错误代码：{}，{} 个）。",
                                  "生成任务未完成", done, 2 - done,
                                  code_explanation(kind.code), kind.code, 2 - done))
        << video_log_text() << dialog_text();
    const auto bar = [&](const char* option) {
      return std::stod(app_->tk().eval({*app_->widget(names::PROGRESS), "cget", option}));
    };
    EXPECT_EQ(bar("-maximum"), 2);
    EXPECT_EQ(bar("-value"), static_cast<double>(done));

    ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= done; }, std::chrono::seconds(30)));
    EXPECT_EQ(app_->results_previews().paths().size(), done);
    for (const fs::path& card : app_->results_previews().paths())
      EXPECT_TRUE(card.string().starts_with(output.string() + "/")) << card;

    // The second video's line: its name, a reason in words, then the code.
    const std::string code_part = fmt::format("（错误代码：{}）", kind.code);
    bool found = false;
    for (const std::string& line : text::split(video_log_text(), "\n")) {
      const size_t subject = line.find("失败：");
      const size_t code = line.find(code_part);
      if (subject == std::string::npos || code == std::string::npos || line.find("text_00002") == std::string::npos)
        continue;
      found = true;
      const size_t dot = line.find(" · ", subject);
      ASSERT_LT(dot, code) << line;
      const size_t from = dot + std::string_view(" · ").size();
      const std::string reason = line.substr(from, code - from);
      EXPECT_TRUE(testing::holds_chinese(reason)) << line;
    }
    EXPECT_TRUE(found) << video_log_text();
    relay.relay().set_responder(testing::VIDEO_RELAY_PATH, {});
  }
}

}  // namespace
}  // namespace kestrune
