// The video worker end to end against a loopback image host, chat model and
// video relay: the task list, one upload per photo, one POST per video, the
// stop between tasks, the hand-back of the run bar, the fetch of a video an
// earlier run paid for, and a stopped run started again without the videos
// it saved.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_test_support.h"
#include "core/base64_decode.h"
#include "core/builtin_service.h"
#include "core/text.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/image_client_fixture.h"
#include "generation/image_client_test_support.h"
#include "imaging/image_bytes.h"
#include "generation/video/builtin_chat.h"
#include "generation/video/pending_video.h"
#include "generation/video/video_task_client.h"
#include "generation/video/video_reference_upload.h"
#include "generation/video/video_tasks.h"
#include "mainwindow/run/start_flow.h"
#include "mainwindow/run/video_fakes.h"
#include "mainwindow/run/video_run.h"
#include "records/client_messages.h"
#include "records/run_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using batch::testing::RecordingHost;
using testing::ImageHostFake;
using testing::LogLines;
using testing::ManualClock;
using testing::PrivateUserFolders;
using testing::ProviderReply;
using testing::TempDir;
using testing::VideoRelayFake;
using video_run::VideoRun;

// The relay serves these same bytes for every video in this file, so comparing a saved file with
// them shows that the download arrived whole.
const std::string kRunVideoBytes = kestrune::testing::mp4_bytes(2048);

// Makes a plain grey JPEG in memory. Adding 120 to the black image gives a floating-point image in
// libvips, so it is cast back to 8 bits before encoding.
std::string small_jpeg(int width = 48, int height = 32) {
  imaging::ensure_image_library();
  vips::VImage image =
      (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 120).cast(VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t length = 0;
  // libvips allocates the buffer and hands it to the caller, so it is copied into the string and
  // then released with g_free.
  image.write_to_buffer(".jpg", &buffer, &length);
  std::string out(static_cast<char*>(buffer), length);
  g_free(buffer);
  return out;
}

// Each test sets up the loopback services, runs the worker on its own thread and then reads what
// the relay, the image host, the logs and the recording host have collected. Because the worker
// has returned by then, the checks need no waiting.
class VideoWorkerTest : public ::testing::Test {
 protected:
  PrivateUserFolders folders;  // before any thread
  TempDir dir;
  testing::ActiveRouteGuard service_guard;
  VideoRelayFake relay;
  ImageHostFake image_host;
  ManualClock clock;
  LogLines video_log;
  RecordingHost host_object;
  // The deleter does nothing because the fixture owns host_object as a member. The shared pointer
  // only gives the worker the type it expects, and a real delete here would destroy a member.
  std::shared_ptr<RecordingHost> host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});

  void SetUp() override {
    testing::use_video_fakes(relay, image_host, clock);
    // Matches the run_id of 1 that image_run sets. The worker resets the buttons only for the run
    // that is active, so tests expecting a reset depend on these two being equal.
    host->active_generation_run_id() = 1;
  }
  // The client timings are global and the video one leads to this fixture's clock. They go back to
  // their defaults before the clock is destroyed, so the next test does not meet a stale one.
  void TearDown() override {
    set_video_client_timing({});
    set_builtin_chat_timing({});
  }

  // The JPEG is encoded once and written under every name, so the photos differ only in file name
  // and folder.
  void photos(const std::string& folder, const std::vector<std::string>& names) {
    static const std::string jpeg = small_jpeg();
    for (const auto& n : names) testing::write_file(dir / (folder + "/" + n), jpeg);
  }

  // Builds by hand the values that check_video_start would fix, so a test can give the worker any
  // mix of prompts and model. The output folder is created here because this path skips the start.
  std::shared_ptr<VideoRun> image_run(std::vector<std::string> prompts, std::string model = "seedance-2.0") {
    auto run = std::make_shared<VideoRun>();
    run->mode = "图生视频";
    run->model = model;
    run->video = {{"model", model}};
    run->prompts = std::move(prompts);
    // Follows the prompts: the first one, or an empty string when there are none, since front() on
    // an empty vector is undefined.
    run->extra_text = run->prompts.empty() ? "" : run->prompts.front();
    run->resolution = run->api_resolution = "720p";
    run->aspect_ratio = "16:9";
    run->input_dir = dir / "in";
    run->output_dir = dir / "out";
    fs::create_directories(run->output_dir);
    // Has to equal the host's active run id from SetUp for the buttons to be reset at the end.
    run->run_id = 1;
    run->run_log_file = dir / "run.log";
    run->names_lease = std::make_shared<OutputReservations::Lease>();
    return run;
  }
  // Same values as an image run, but in text mode and without an input folder, which is how a text
  // start leaves input_dir.
  std::shared_ptr<VideoRun> text_run(std::vector<std::string> prompts) {
    auto run = image_run(std::move(prompts));
    run->mode = "文生视频";
    run->input_dir.reset();
    return run;
  }

  // The qualified name is needed: inside the class, plain serve_videos would find this member and
  // hide the free function.
  void serve_videos(std::size_t count) { testing::serve_videos(relay, count, kRunVideoBytes); }

  void run_worker(std::shared_ptr<const VideoRun> run) { video_run::run_worker(host, video_log.callback(), run); }

  // Returns the submissions in the order they arrived, so index 1 is the second video. Requests on
  // the path with another method are left out.
  std::vector<ojson> posted_bodies() const {
    std::vector<ojson> out;
    for (const auto& r : relay.requests(testing::VIDEO_RELAY_PATH))
      if (r.method == "POST") out.push_back(ojson::parse(r.body));
    return out;
  }
  // Gives an empty string when nothing was logged, because back() on an empty vector is undefined.
  std::string last_video_line() const { return video_log.lines().empty() ? "" : video_log.lines().back(); }

  // The window's start and its worker, run on this thread; every question
  // is answered with its default, "yes" or "no".
  struct Starts {
    // One Starts is passed to several start() calls in a row, as a window lives through several
    // runs. The question lists keep growing across those calls, so an unchanged size means that
    // the later start asked nothing.
    std::atomic<bool> stop{false}, pause{false};
    std::atomic<long long> run_id{0};
    std::shared_ptr<platform::StopEvent> stop_event = std::make_shared<platform::StopEvent>();
    bool ready = true;
    std::vector<std::string> questions;
    std::vector<std::string> default_no_questions;
    // The answer to a question whose default is "no". False stands for a user who accepts that
    // default.
    bool yes_over_default_no = false;
    // The start's window-log lines; unset: any line is a failure.
    std::vector<std::string>* logged = nullptr;
  };
  void start(Starts& starts, const ojson& settings, const std::string& box) {
    start_flow::RunState state{starts.stop, starts.pause, starts.run_id, starts.stop_event, starts.ready};
    video_run::StartSteps steps;
    steps.prompt_text = [box] { return box; };
    // The settings used with start() are meant to pass the checks, so a warning dialog fails the
    // test and shows its title.
    steps.warn = [](std::string_view title, std::string_view) { ADD_FAILURE() << title; };
    // Accepts the question and keeps its text, so a test can see both that it was asked and with
    // which numbers.
    steps.ask = [&starts](std::string_view, std::string_view text) {
      starts.questions.emplace_back(text);
      return true;
    };
    steps.ask_default_no = [&starts](std::string_view title, std::string_view text) {
      EXPECT_EQ(title, video_run::UNCONFIRMED_VIDEOS_TITLE);
      starts.default_no_questions.emplace_back(text);
      return starts.yes_over_default_no;
    };
    steps.save_settings = [](const ojson&) {};
    steps.show_running = [] {};
    steps.new_run_log = [this](std::string_view) { return dir / "run.log"; };
    // Runs the worker in place instead of on a thread, so its videos are made before this step
    // returns and the test can look at the results directly after start().
    steps.start_worker = [this](std::shared_ptr<const VideoRun> run) { run_worker(run); };
    // A start normally has nothing to log here. A test that expects lines supplies a vector, and
    // otherwise a line counts as a failure.
    steps.log = [&starts](std::string_view line) {
      if (starts.logged)
        starts.logged->emplace_back(line);
      else
        ADD_FAILURE() << line;
    };
    steps.hand_back = [](long long) {};
    video_run::start_video_run(state, steps, settings);
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Two photos and three prompts: the uploads stay at two while there are three submissions, so the
// links are reused from one video to the next.
TEST_F(VideoWorkerTest, ThreeParagraphsOverOneGroupUploadEachPhotoOnce) {
  photos("in/包", {"模特.jpg", "产品1.jpg"});
  image_host.script(ImageHostFake::links(2));
  serve_videos(3);
  run_worker(image_run({"一", "二", "三"}));

  EXPECT_EQ(image_host.upload_count(), 2u);
  EXPECT_EQ(relay.post_count(), 3u);
  for (const char* name : {"包-prompt-00001-video.mp4", "包-prompt-00002-video.mp4", "包-prompt-00003-video.mp4"})
    EXPECT_EQ(testing::read_file(dir / (std::string("out/") + name)), kRunVideoBytes) << name;
  const auto bodies = posted_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The model photo was written first, yet the product photo is @image1. The binding text has to
  // follow the same order as the links in reference_image_urls, or the prompt would describe the
  // wrong picture.
  EXPECT_EQ(bodies[1]["prompt"],
            "参考图绑定（严格按上传顺序和原文件名识别用途，不得互换）：@image1=产品1.jpg；@image2=模特.jpg。\n二");
  EXPECT_EQ(bodies[1]["reference_image_urls"], ojson::array({ImageHostFake::link_url(1), ImageHostFake::link_url(2)}));
  EXPECT_EQ(last_video_line(), "视频任务结束：已处理 3 个，成功 3，失败 0");
  EXPECT_EQ(host->previews().size(), 3u);
  // Exactly one hand-back of the buttons, carrying this run's id.
  EXPECT_EQ(host->resets(), (std::vector<std::optional<long long>>{1}));
  const auto lines = video_log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "单组多提示词：已识别 3 段，每段均使用同一组 2 张参考图"), lines.end());
  // The bar spans the run, four steps a video, so it never reads full while
  // videos are still to come; it ends full: three of three made.
  std::vector<long long> values;
  // A call without a value is kept as -1, so it would show up in the comparison below instead of
  // vanishing.
  for (const auto& [maximum, value] : host->progress_calls()) {
    values.push_back(value.value_or(-1));
    // True for all entries but the last. Those must have the maximum 3 × 4 = 12, while the closing
    // call has its own maximum of 3.
    if (values.size() < host->progress_calls().size()) {
      EXPECT_EQ(maximum, std::optional<long long>(12));
    }
  }
  // The doubled 4 and 8 are the borders between videos: the first ends at 4 and the second begins
  // there. The final 3 is on the closing scale of three videos.
  EXPECT_EQ(values, (std::vector<long long>{0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 3}));
  EXPECT_EQ(host->progress_calls().back().first, std::optional<long long>(3));
}

// The written prompt comes before the photos go public: the chat model sees
// them inline, and a product whose prompt cannot be written leaves nothing on
// the image host and sends nothing to the relay.
TEST_F(VideoWorkerTest, ThePromptIsWrittenBeforeAnyPhotoIsPublished) {
  photos("in/包", {"模特.jpg"});
  // Wider than the writer's size, so the inline copy must be scaled down. The other photo is 48 ×
  // 32 and must be left at its size.
  testing::write_file(dir / "in/包/产品1.jpg", small_jpeg(1600, 800));
  BuiltinChatTiming timing;
  timing.writer = {5, 5};
  // Returns at once, so a wait inside the chat client costs the test no real time.
  timing.pause = [](ClientClock::duration, const std::function<bool()>&) { return false; };
  set_builtin_chat_timing(timing);
  const std::string written = "镜头缓慢推进，展示产品细节。";
  const std::string bindings = "@image1=产品1.jpg；@image2=模特.jpg";

  struct Case {
    const char* what;
    std::optional<ProviderReply> reply;  // none: nothing listens at the chat address
    std::string code;                    // empty: the prompt is written
  };
  const std::vector<Case> cases = {
      {"the chat model answers", testing::ChatCompletionsFake::reply(written), ""},
      {"nothing listens", std::nullopt, "E-CONNECTION"},
      {"the key is refused", testing::ChatCompletionsFake::unauthorized(), "HTTP-401"},
      {"the chat model fails", testing::ChatCompletionsFake::error(500, "upstream failed"), "HTTP-500"},
      {"the reply is cut short",
       VideoRelayFake::with_fault(testing::ChatCompletionsFake::reply(written), testing::ProviderFault::close_inside_body),
       "E-CONNECTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New fakes for each case, so every count starts at zero. The service values are pointed at
    // them before the run.
    VideoRelayFake here_relay;
    ImageHostFake here_host;
    testing::use_video_fakes(here_relay, here_host, clock);
    here_host.script(ImageHostFake::links(2));
    testing::serve_videos(here_relay, 1, kRunVideoBytes);
    testing::ChatCompletionsFake chat;
    // Written when the chat model is asked, so it holds the upload count at that moment. A value
    // of 0 there and 2 uploads at the end prove the order of the steps.
    std::optional<std::size_t> uploads_when_asked;
    if (c.reply) {
      chat.respond([&, reply = *c.reply](const testing::ProviderRequest&) -> std::optional<ProviderReply> {
        uploads_when_asked = here_host.upload_count();
        return reply;
      });
    }
    testing::BuiltinChatRoute route{chat, "sk-chat-test-0001"};
    if (!c.reply) {
      // Copies the current values and changes the chat address alone, so relay and image host stay
      // those of this case. It comes after the route is set up, so that this address is the one in
      // force.
      BuiltinServiceValues v = *builtin_service();
      v.chat_url = testing::refused_provider_url(testing::CHAT_COMPLETIONS_PATH);
      replace_builtin_service(std::move(v));
    }
    // A video left from the case before would make the new one avoid its name and would spoil the
    // check that no file exists. image_run creates the folder again.
    fs::remove_all(dir / "out");
    // No prompts and the template on: the text must come from the chat model.
    auto run = image_run({});
    run->use_template = true;
    LogLines lines;
    video_run::run_worker(host, lines.callback(), run);
    // As the video log shows them.
    std::vector<std::string> log;
    for (const std::string& line : lines.lines()) log.push_back(public_status_text(line));
    const auto logged = [&log](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };

    if (c.code.empty()) {
      EXPECT_EQ(uploads_when_asked, std::optional<std::size_t>(0));
      EXPECT_EQ(here_host.upload_count(), 2u);
      ASSERT_EQ(here_relay.post_count(), 1u);
      EXPECT_EQ(testing::read_file(dir / "out/包-video.mp4"), kRunVideoBytes);
      const ojson body = ojson::parse(here_relay.requests(testing::VIDEO_RELAY_PATH).front().body);
      // The submitted prompt is the binding sentence, a line break and then the text from the chat
      // model unchanged.
      EXPECT_EQ(body["prompt"], "参考图绑定（严格按上传顺序和原文件名识别用途，不得互换）：" + bindings + "。\n" + written);
      EXPECT_EQ(body["reference_image_urls"],
                ojson::array({ImageHostFake::link_url(1), ImageHostFake::link_url(2)}));
      // The chat model saw both photos inline, the main one first, no larger
      // than the writer's size; no public link.
      ASSERT_EQ(chat.request_count(), 1u);
      const ojson content = chat.bodies().front()["messages"][0]["content"];
      std::vector<vips::VImage> seen;
      for (const ojson& part : content) {
        // The message also holds parts that are not pictures, and these have no image_url to read.
        if (part["type"] != "image_url") continue;
        EXPECT_EQ(part["image_url"]["detail"], "low");
        const std::string url = part["image_url"]["url"].get<std::string>();
        const std::string lead = "data:image/jpeg;base64,";
        ASSERT_TRUE(url.starts_with(lead)) << url.substr(0, 40);
        const std::optional<std::string> jpeg = base64_decode(url.substr(lead.size()));
        ASSERT_TRUE(jpeg);
        seen.push_back(vips::VImage::new_from_buffer(jpeg->data(), jpeg->size(), ""));
      }
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].width(), WRITER_PHOTO_MAX_SIDE);
      // The photo of 1600 × 800 keeps its ratio of 2:1, so when the width is at the limit the
      // height is half of it.
      EXPECT_EQ(seen[0].height(), WRITER_PHOTO_MAX_SIDE / 2);
      EXPECT_EQ(seen[1].width(), 48);
      EXPECT_TRUE(logged("已上传 2 张参考图：" + bindings));
      EXPECT_TRUE(logged("写词完成：包，正在发送视频任务"));
      EXPECT_EQ(log.back(), "视频任务结束：已处理 1 个，成功 1，失败 0");
    } else {
      EXPECT_EQ(here_host.upload_count(), 0u);
      EXPECT_EQ(here_relay.post_count(), 0u);
      EXPECT_FALSE(fs::exists(dir / "out/包-video.mp4"));
      // Where nothing listens, no request can arrive. In the other failing cases exactly one does,
      // so a failed answer is not followed by a second request.
      EXPECT_EQ(chat.request_count(), c.reply ? 1u : 0u);
      const auto reason = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.starts_with("包：提示词未写成，参考图未上传、视频未发送 · ");
      });
      ASSERT_NE(reason, log.end()) << text::join(log, "\n");
      EXPECT_TRUE(reason->ends_with("（错误代码：" + c.code + "）")) << *reason;
      // Takes the reason after the separator. The length is measured in bytes: the middle dot
      // takes two in UTF-8, so the separator is 4 bytes long and not 3. The same reason must
      // appear again in the failure line.
      const std::string why = reason->substr(reason->find(" · ") + std::string(" · ").size());
      EXPECT_TRUE(logged("失败：包 · " + why + "；继续下一个产品")) << text::join(log, "\n");
      EXPECT_EQ(log.back(), "视频任务结束：已处理 1 个，成功 0，失败 1");
    }
  }
}

TEST_F(VideoWorkerTest, GroupOverTheLimitFailsBeforeAnyUploadAndTheNextRuns) {
  // The ten photos exceed what the model accepts, and the folder's name sorts before b_small, so
  // the failure comes first and the run has to carry on past it.
  photos("in/a_big", {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg", "7.jpg", "8.jpg", "9.jpg", "10.jpg"});
  photos("in/b_small", {"1.jpg"});
  image_host.script(ImageHostFake::links(1));
  serve_videos(1);
  run_worker(image_run({"展示"}));
  // The one upload belongs to b_small. Had the size been tested after uploading, the photos of
  // a_big would be counted too.
  EXPECT_EQ(image_host.upload_count(), 1u);
  EXPECT_EQ(relay.post_count(), 1u);
  EXPECT_TRUE(fs::exists(dir / "out/b_small-video.mp4"));
  EXPECT_EQ(last_video_line(), "视频任务结束：已处理 2 个，成功 1，失败 1");
  const auto lines = video_log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    const std::string shown = public_status_text(line);
    return shown.starts_with("失败：a_big · ") && shown.ends_with("）；继续下一个产品");
  })) << text::join(lines, "\n");
  // The end counts the video not made, and the bar is not full.
  ASSERT_EQ(host->endings().size(), 1u);
  const RunOutcome outcome = host->endings()[0].second;
  EXPECT_EQ(outcome.done, 1u);
  EXPECT_EQ(outcome.unfinished, 1u);
  EXPECT_EQ(outcome.unit, "个");
  EXPECT_FALSE(outcome.main_code.empty());
  // The closing call counts videos made and not videos handled: 1 of 2, although both groups were
  // processed.
  EXPECT_EQ(host->progress_calls().back(), std::make_pair(std::optional<long long>(2), std::optional<long long>(1)));
  EXPECT_TRUE(host->window_log_has(run_end_status(outcome)));
}

TEST_F(VideoWorkerTest, TextRunNamesAvoidEarlierFilesAndSendNoReferences) {
  // Takes the name the first text task would use. The file must keep its content, and the new
  // video gets the suffix _2, while the second task's name is free and stays plain.
  testing::write_file(dir / "out/text_00001-video.mp4", "earlier");
  serve_videos(2);
  run_worker(text_run({"第一段", "第二段"}));
  EXPECT_EQ(testing::read_file(dir / "out/text_00001-video.mp4"), "earlier");
  EXPECT_EQ(testing::read_file(dir / "out/text_00001-video_2.mp4"), kRunVideoBytes);
  EXPECT_TRUE(fs::exists(dir / "out/text_00002-video.mp4"));
  // Without references, neither the link list nor the binding sentence may be in the request.
  for (const ojson& body : posted_bodies()) {
    EXPECT_FALSE(body.contains("reference_image_urls"));
    EXPECT_EQ(body["prompt"].get<std::string>().find("参考图绑定"), std::string::npos);
  }
  const auto lines = video_log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "同名文件已避让：保存为 text_00001-video_2.mp4"), lines.end());
}

TEST_F(VideoWorkerTest, StopBetweenTasksAndAReplacedRunLeavesTheButtons) {
  serve_videos(2);
  auto run = text_run({"一", "二"});
  // Stop while the first video polls: it is still saved, the second never starts.
  clock.on_pause = [&](std::size_t) { run->stop_event->set(); };
  // Replaces the script under which t1 is done at once. Without a first "processing" there would
  // be no wait, and the stop would not be set.
  relay.script_task("t1", {VideoRelayFake::status("t1", "processing"), VideoRelayFake::done("t1")});
  host->active_generation_run_id() = 2;  // a newer run owns the buttons
  run_worker(run);
  EXPECT_EQ(relay.post_count(), 1u);
  EXPECT_TRUE(fs::exists(dir / "out/text_00001-video.mp4"));
  EXPECT_EQ(last_video_line(), "已停止新任务：已处理 1 个，成功 1，失败 0");
  // The active id is 2 and the run's is 1, so the worker must leave the buttons to the newer run.
  EXPECT_TRUE(host->resets().empty());
}

TEST_F(VideoWorkerTest, StopBeforeSubmissionFailsThatTaskUnsent) {
  auto run = text_run({"一"});
  run->stop_event->set();
  // A task already taken up when the stop came is refused at its submission:
  // here no task is taken up at all.
  run_worker(run);
  EXPECT_EQ(relay.post_count(), 0u);
  // Tasks that were not taken up are not counted as failed, so all three numbers are zero.
  EXPECT_EQ(last_video_line(), "已停止新任务：已处理 0 个，成功 0，失败 0");
}

TEST_F(VideoWorkerTest, StopWhileThePromptIsWrittenFailsThatTaskUnsent) {
  photos("in/包", {"产品1.jpg"});
  image_host.script(ImageHostFake::links(1));
  serve_videos(1);
  testing::ChatCompletionsFake chat;
  testing::BuiltinChatRoute route{chat, "sk-chat-test-0001"};
  auto run = image_run({});
  run->use_template = true;
  // Sets the stop while the request is being answered and still delivers a good text. The worker
  // must therefore look at the stop again after the writing and before the upload.
  chat.respond([run](const testing::ProviderRequest&) -> std::optional<ProviderReply> {
    run->stop_event->set();
    return testing::ChatCompletionsFake::reply("镜头缓慢推进，展示产品细节。");
  });
  run_worker(run);
  EXPECT_EQ(image_host.upload_count(), 0u);
  EXPECT_EQ(relay.post_count(), 0u);
  // Unlike a stop before the run, this task had been taken up, so it counts as processed and
  // failed.
  EXPECT_EQ(last_video_line(), "已停止新任务：已处理 1 个，成功 0，失败 1");
  const auto lines = host->run_log_shown();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "失败：包 · 任务已停止，未提交。（错误代码：E-STOPPED）";
  })) << text::join(lines, "\n");
}

TEST_F(VideoWorkerTest, APendingRecordIsFetchedWithoutAPost) {
  auto run = text_run({"一段"});
  // The record is found by its key, so each field must equal what the worker works out for its
  // first text task. The prefix is the output name without the "-video" ending.
  VideoTaskKeyInput key;
  key.mode = run->mode;
  key.model = run->model;
  key.duration = run->duration;
  key.resolution = run->resolution;
  key.aspect_ratio = run->aspect_ratio;
  key.prefix = "text_00001";
  key.task_prompt = "一段";
  // The record names old.mp4 as its target, but the fetched video is saved under the name this run
  // chooses.
  write_pending_video("t9", run->model, relay.video_url() + "/t9", (dir / "out/old.mp4").string(), video_task_key(key));
  relay.script_task("t9", {VideoRelayFake::done("t9")});
  relay.script_content("t9", {VideoRelayFake::video(kRunVideoBytes)});
  run_worker(run);
  // No submission was scripted: the video has to come from the existing task t9 alone.
  EXPECT_EQ(relay.post_count(), 0u);
  EXPECT_EQ(testing::read_file(dir / "out/text_00001-video.mp4"), kRunVideoBytes);
  const auto lines = video_log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "发现未取回的视频任务，继续获取原结果，不重新提交：text_00001"),
            lines.end());
  EXPECT_EQ(last_video_line(), "视频任务结束：已处理 1 个，成功 1，失败 0");
}

TEST_F(VideoWorkerTest, AStoppedRunIsMadeAgainWithoutItsSavedVideosInEitherMode) {
  photos("in/包", {"模特.jpg", "产品1.jpg"});
  image_host.script(ImageHostFake::links(12));
  struct Case {
    std::string mode;
    std::string task_ids;  // the relay's task ids of the case: "<letter><n>"
    std::string prefix;    // of the output names
  };
  // Both modes use the same relay, whose scripts are looked up by task id, so each mode has its
  // own letter as well as its own output folder.
  for (const Case& c : {Case{"图生视频", "i", "包-prompt-"}, Case{"文生视频", "x", "text_"}}) {
    SCOPED_TRACE(c.mode);
    const fs::path out = dir / ("out-" + c.task_ids);
    const ojson settings = {{"work_mode", c.mode},
                            {"input_dir", (dir / "in").string()},
                            {"output_dir", out.string()},
                            {"video_generation",
                             {{"model", "seedance-2.0"}, {"gpt_enabled", false}, {"resolution", "720p"},
                              {"aspect_ratio", "16:9"}}}};
    // Six replies cover the three starts: 1 video before the stop, 2 after resuming and 3 for the
    // new run.
    testing::serve_videos(relay, 6, kRunVideoBytes, c.task_ids);
    const std::string first = c.task_ids + "1";
    relay.script_task(first, {VideoRelayFake::status(first, "processing"), VideoRelayFake::done(first)});
    // The relay's count runs on from one mode to the next, so the checks below are relative to
    // this number.
    const std::size_t posts = relay.post_count();
    // Builds an expected file name: name(1, "_2") in text mode gives text_00001-video_2.mp4.
    auto name = [&](int n, const char* tail = "") { return fmt::format("{}{:05d}-video{}.mp4", c.prefix, n, tail); };

    // Stopped while its first video is being made: that one is still saved,
    // the others never start.
    Starts starts;
    clock.on_pause = [&](std::size_t) { starts.stop_event->set(); };
    start(starts, settings, "一\n\n二\n\n三");
    // Removed before the next start, since it would stop that run too, and because it refers to
    // the Starts of this loop pass.
    clock.on_pause = nullptr;
    EXPECT_EQ(relay.post_count(), posts + 1);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{name(1)}));

    // Started again: asked, and only the other two are made; the saved one
    // is shown with them.
    const std::size_t previews = host->previews().size();
    // The stop event was set during the first start, so this one must give its run an event that
    // is not set, or no video would be made.
    start(starts, settings, "一\n\n二\n\n三");
    const std::vector<fs::path> shown = host->previews();
    // Only the previews added by this start are compared. The saved video comes first, in its
    // place in the task order.
    EXPECT_EQ(std::vector<fs::path>(shown.begin() + static_cast<std::ptrdiff_t>(previews), shown.end()),
              (std::vector<fs::path>{out / name(1), out / name(2), out / name(3)}));
    // The question names the 1 saved video out of 3.
    EXPECT_EQ(starts.questions, (std::vector<std::string>{video_run::resume_videos_question(1, 3)}));
    EXPECT_EQ(relay.post_count(), posts + 3);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{name(1), name(2), name(3)}));
    const auto lines = video_log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "已保存，不再制作：" + c.prefix + "00001（" + name(1) + "）"),
              lines.end());
    // The saved video is shown but not counted: two were processed, not three.
    EXPECT_EQ(last_video_line(), "视频任务结束：已处理 2 个，成功 2，失败 0");

    // That run ended: the next start asks nothing and makes three new videos.
    start(starts, settings, "一\n\n二\n\n三");
    // The size is still 1 from the start before, so this start asked nothing.
    EXPECT_EQ(starts.questions.size(), 1u);
    EXPECT_EQ(relay.post_count(), posts + 6);
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{name(1), name(1, "_2"), name(2), name(2, "_2"), name(3), name(3, "_2")}));
  }
  EXPECT_TRUE(fs::is_empty(video_run_root())) << "every run ended";
}

// Cut off before the relay's reply came: its task may be made and charged,
// so the next start of the same input asks once. The default sends nothing,
// and its answer holds at every later start without asking again; "yes"
// sends it once more and leaves no record.
TEST_F(VideoWorkerTest, AVideoSentWithoutAReplyIsAskedAboutOnceAndNotSentAgainByDefault) {
  photos("in/包", {"模特.jpg", "产品1.jpg"});
  image_host.script(ImageHostFake::links(12));
  // For each mode, the default answer is tried first and then "yes".
  const bool answers[] = {false, true};
  for (const std::string mode : {"图生视频", "文生视频"}) {
    for (const bool yes : answers) {
      SCOPED_TRACE(mode + (yes ? " yes" : " no"));
      const fs::path out = dir / ("out-" + mode + (yes ? "-yes" : "-no"));
      // A different prompt gives a different task key, so the two answers do not work on the same
      // task.
      const std::string box = yes ? "一段" : "另一段";
      const ojson settings = {{"work_mode", mode},
                              {"input_dir", (dir / "in").string()},
                              {"output_dir", out.string()},
                              {"video_generation",
                               {{"model", "seedance-2.0"}, {"gpt_enabled", false}, {"resolution", "720p"},
                                {"aspect_ratio", "16:9"}}}};
      const std::size_t posts = relay.post_count();
      // The connection is cut after the relay has received the request. The POST is counted there,
      // but the client gets no task id to ask about.
      relay.script_post({ProviderReply::failing(testing::ProviderFault::reset_after_request)});
      Starts starts;
      std::vector<std::string> logged;
      starts.logged = &logged;
      start(starts, settings, box);
      EXPECT_EQ(relay.post_count(), posts + 1);
      // Nothing was open before the first start, so it has no reason to ask.
      EXPECT_TRUE(starts.default_no_questions.empty());
      ASSERT_TRUE(any_sent_video()) << "the request left no record";

      starts.yes_over_default_no = yes;
      // The count of earlier posts goes into the task id, so the ids of the two modes differ. With
      // "no", nothing is scripted because nothing may be sent.
      if (yes) testing::serve_videos(relay, 1, kRunVideoBytes, "y" + std::to_string(posts));
      // The second pass shows that "no" is remembered: the list of questions must still have one
      // entry. With "yes" the first pass already settles the matter and the loop ends.
      for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        start(starts, settings, box);
        ASSERT_EQ(starts.default_no_questions.size(), 1u) << "asked again once answered";
        EXPECT_EQ(starts.default_no_questions.back(), video_run::unconfirmed_videos_question(1));
        if (yes) {
          // Sent once more; saved, a later start makes it anew.
          EXPECT_EQ(relay.post_count(), posts + 2);
          EXPECT_EQ(names_in(out).size(), 1u);
          EXPECT_EQ(last_video_line(), "视频任务结束：已处理 1 个，成功 1，失败 0");
          EXPECT_TRUE(fs::is_empty(pending_video_root())) << "a record outlived the saved video";
          break;
        }
        EXPECT_EQ(relay.post_count(), posts + 1) << "sent again";
        EXPECT_TRUE(names_in(out).empty());
        const auto lines = video_log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
          return line.starts_with("上次已发送但未收到回复，本次不重新提交：");
        }));
        // A task that is held back still counts as processed and failed, so the user sees that its
        // video is missing.
        EXPECT_EQ(last_video_line(), "视频任务结束：已处理 1 个，成功 0，失败 1");
        // Counts the directory's entries. The one record has to stay, because the next start
        // learns from it that the question was answered.
        EXPECT_EQ(std::distance(fs::directory_iterator(pending_video_root()), fs::directory_iterator()), 1)
            << "the answered record is kept";
        // This line belongs to the start that applies the earlier answer without asking. On the
        // first pass the question itself was shown.
        if (again == 1) {
          ASSERT_FALSE(logged.empty());
          EXPECT_EQ(logged.back(), "上次已选择不重新提交的 1 个视频任务，本次同样不提交。");
        }
      }
      // With "no" one record is still there. The next round expects to begin without any, both for
      // its first start and for its count of records.
      for (const auto& record : fs::directory_iterator(pending_video_root())) fs::remove(record.path());
    }
  }
}

}  // namespace
}  // namespace kestrune
