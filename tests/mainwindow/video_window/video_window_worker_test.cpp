// The stand-alone video window's run engine against the loopback video relay:
// hand-over in order under the concurrency, the stop that hands over nothing
// more, failures counted one by one, a download that keeps failing when Stop
// comes, a job an earlier run paid for fetched by GET alone, and one POST per
// task.
#include "mainwindow/video_window/video_window_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "fakes/image_host_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/image_client_fixture.h"
#include "generation/image_client_test_support.h"
#include "generation/video/pending_video.h"
#include "generation/video/video_image_data_uri.h"
#include "generation/video/video_task_client.h"
#include "mainwindow/run/video_fakes.h"
#include "mainwindow/video_window/video_pause_gate.h"
#include "records/client_messages.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace vw = video_window;
using testing::ImageHostFake;
using testing::ProviderReply;
using testing::VideoRelayFake;

// The tests build a run by hand and call the worker with no window, then compare what the sink was
// told with what the relay received. The worker returns when the run is over, so a test that stops
// it midway puts it on a thread of its own, waits at the pause gate, sets the stop event and only
// then opens the gate. Records of unfetched and unanswered videos outlast a run, and several tests
// start a second run with equal tasks to see what it makes of them.
const std::string kWorkerVideoBytes = kestrune::testing::mp4_bytes(512);

// Everything a run told its window, in the order told.
class RecordingSink {
 public:
  // The callbacks keep a pointer to this recorder, so it must outlive the run. They can be called
  // from several of the run's threads at once, hence the mutex around each list.
  vw::RunSink sink() {
    vw::RunSink s;
    // As the window shows them.
    s.emit_own = [this](const std::string& line) { add(public_status_text(line)); };
    // Lines from the video client get a prefix, so lines_starting() and index_of() match the run's
    // own lines and do not count the client's.
    s.emit = [this](const std::string& line) { add("client: " + line); };
    s.progress = [this](long long done, const std::string& status) {
      std::lock_guard lock(mutex_);
      progress_.push_back(done);
      statuses_.push_back(status);
    };
    s.finished = [this](const std::string& status) {
      std::lock_guard lock(mutex_);
      finished_.push_back(status);
    };
    return s;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes no lock itself: lines() locks and returns a copy. Locking here as well would block for
  // good, since std::mutex is not recursive.
  std::vector<std::string> lines_starting(std::string_view head) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(head)) out.push_back(l);
    return out;
  }
  std::vector<long long> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<long long> progress_;
  std::vector<std::string> statuses_;
  std::vector<std::string> finished_;
};

class VideoWindowWorkerTest : public ::testing::Test {
 protected:
  testing::PrivateUserFolders folders;  // before any thread
  testing::TempDir dir;
  testing::ActiveRouteGuard service_guard;
  VideoRelayFake relay;
  ImageHostFake image_host;
  testing::ManualClock clock;
  RecordingSink recorded;
  testing::VideoPauseGate gate;

  void SetUp() override { testing::use_video_fakes(relay, image_host, clock); }
  void TearDown() override {
    // Frees any video still held in a pause before the timing that points to this fixture's clock
    // is replaced.
    gate.open();
    set_video_client_timing({});
  }

  // A run of `count` text tasks "第n段" into dir/out.
  std::shared_ptr<vw::Run> text_run(std::size_t count, long long concurrency) {
    std::vector<std::string> prompts;
    for (std::size_t i = 1; i <= count; ++i) prompts.push_back("第" + std::to_string(i) + "段");
    return run_of(vw::text_video_tasks(prompts, static_cast<long long>(count)), concurrency);
  }
  // The values are the same on each call, so two runs with equal prompts have equal task keys.
  // This is how a second run in a test finds the record its predecessor left.
  std::shared_ptr<vw::Run> run_of(std::vector<vw::VideoTask> tasks, long long concurrency) {
    auto run = std::make_shared<vw::Run>();
    run->values.mode = "文生视频";
    run->values.model = "seedance-2.0";
    run->values.duration = 5;
    run->values.concurrency = concurrency;
    run->values.aspect_ratio = "16:9";
    run->values.resolution = "720p";
    run->values.generate_audio = true;
    run->values.output_dir = dir / "out";
    fs::create_directories(run->values.output_dir);
    // The lease on the output names belongs to the run, so the reserved names stay taken for as
    // long as the run is held.
    run->names = std::make_shared<OutputReservations::Lease>();
    // Gives the tasks their output files, so it has to come before they are moved into the run.
    vw::assign_outputs(tasks, run->values.output_dir, *run->names);
    run->tasks = std::move(tasks);
    return run;
  }
  vw::RunEnd run_worker(const vw::Run& run) { return vw::run_worker(run, recorded.sink()); }

  // The bodies of the creates, in the order they arrived. Status and download requests go by GET
  // and are left out.
  std::vector<ojson> posted_bodies() const {
    std::vector<ojson> out;
    for (const auto& r : relay.requests(testing::VIDEO_RELAY_PATH))
      if (r.method == "POST") out.push_back(ojson::parse(r.body));
    return out;
  }
  // A line that was never told gives the number of lines, one past the last index. Callers
  // therefore compare with lines().size() to tell whether it is there.
  std::size_t index_of(const std::string& line) const {
    const auto lines = recorded.lines();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

TEST_F(VideoWindowWorkerTest, ConcurrencyOneRunsInStrictOrder) {
  testing::serve_videos(relay, 3, kWorkerVideoBytes);
  const auto run = text_run(3, 1);
  const vw::RunEnd end = run_worker(*run);
  EXPECT_EQ(end.success, 3);
  const auto lines = recorded.lines();
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "text_video_0000" + std::to_string(i) + ".mp4";
    const std::size_t submitted = index_of("提交第 " + std::to_string(i) + " 个任务：" + name);
    const std::size_t saved = index_of("完成并保存：" + (dir / "out" / name).string());
    ASSERT_LT(submitted, lines.size()) << i;
    ASSERT_LT(saved, lines.size()) << i;
    EXPECT_LT(submitted, saved);
    if (i < 3) {
      // With one place, the next video may be submitted only after the one before it is saved: 1
      // submitted, 1 saved, 2 submitted, and so on. The last video has no follower to compare
      // with.
      EXPECT_LT(saved, index_of("提交第 " + std::to_string(i + 1) + " 个任务：text_video_0000" +
                                std::to_string(i + 1) + ".mp4"));
    }
    EXPECT_EQ(testing::read_file(dir / "out" / name), kWorkerVideoBytes);
  }
  // The bodies went in the task order, each once.
  const auto bodies = posted_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bodies[i]["prompt"], "第" + std::to_string(i + 1) + "段");
  // Progress is told once per finished task and counts upwards, here 1, 2, 3.
  EXPECT_EQ(recorded.progress(), (std::vector<long long>{1, 2, 3}));
  EXPECT_EQ(recorded.statuses().back(), "运行中：3/3 · 成功3 · 失败0");
  EXPECT_EQ(lines.back(), "全部结束：成功 3，失败 0，未提交 0。");
  EXPECT_EQ(recorded.finished(), (std::vector<std::string>{"全部结束 · 成功3 · 失败0"}));
}

TEST_F(VideoWindowWorkerTest, StopWithThreeInFlightHandsOverNothingMore) {
  testing::serve_videos(relay, 10, kWorkerVideoBytes);
  for (int i = 1; i <= 10; ++i) {
    const std::string id = "t" + std::to_string(i);
    // The first answer is "processing", which makes each video pause before the next poll. Without
    // it a video could finish without reaching the gate.
    relay.script_task(id, {VideoRelayFake::status(id, "processing"), VideoRelayFake::done(id)});
  }
  clock.on_pause = [this](std::size_t) { gate.pause(); };
  const auto run = text_run(10, 3);
  // The worker blocks until the run ends, so it needs its own thread while this one waits at the
  // gate and sets the stop.
  std::thread worker([&] { run_worker(*run); });
  // Three videos are being made at once, and no fourth was sent.
  ASSERT_TRUE(gate.wait_reached(3));
  EXPECT_EQ(relay.post_count(), 3u);
  // The stop is set while all three places are still held. After the gate opens a finished video
  // frees its place, and by then the run must already know not to fill it.
  run->stop_event->set();
  gate.open();
  worker.join();

  EXPECT_EQ(relay.post_count(), 3u);
  const auto lines = recorded.lines();
  // The three counts add up to the ten tasks: 3 saved, 0 failed, 7 never sent.
  EXPECT_EQ(lines.back(), "已停止新任务：成功 3，失败 0，未提交 7。");
  EXPECT_EQ(recorded.finished(), (std::vector<std::string>{"已停止新任务 · 成功3 · 失败0"}));
  EXPECT_EQ(recorded.lines_starting("提交第 ").size(), 3u);
}

TEST_F(VideoWindowWorkerTest, StopAfterTheLastHandOverStillSaysStopped) {
  testing::serve_videos(relay, 2, kWorkerVideoBytes);
  for (const char* id : {"t1", "t2"})
    relay.script_task(id, {VideoRelayFake::status(id, "processing"), VideoRelayFake::done(id)});
  clock.on_pause = [this](std::size_t) { gate.pause(); };
  // Five places for two tasks, so both are handed over at once and none is left when the stop
  // comes. The summary must still say stopped: it goes by the stop itself and not by whether tasks
  // remain.
  const auto run = text_run(2, 5);
  std::thread worker([&] { run_worker(*run); });
  ASSERT_TRUE(gate.wait_reached(2));
  run->stop_event->set();
  gate.open();
  worker.join();
  EXPECT_EQ(recorded.lines().back(), "已停止新任务：成功 2，失败 0，未提交 0。");
}

TEST_F(VideoWindowWorkerTest, AllFailingEndsAllDone) {
  // One refusal for each task. Ten POSTs at the end show that a create answered with 400 is not
  // tried again.
  std::vector<ProviderReply> refusals(10, ProviderReply::error(400, "bad request"));
  relay.script_post(std::move(refusals));
  const auto run = text_run(10, 4);
  run_worker(*run);
  EXPECT_EQ(relay.post_count(), 10u);
  EXPECT_EQ(recorded.lines().back(), "全部结束：成功 0，失败 10，未提交 0。");
  EXPECT_EQ(recorded.finished(), (std::vector<std::string>{"全部结束 · 成功0 · 失败10"}));
  const auto progress = recorded.progress();
  // A failed task moves the progress on just as a saved one does, so ten failures end at 10.
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.back(), 10);
  const auto failures = recorded.lines_starting("失败：第 ");
  EXPECT_EQ(failures.size(), 10u);
  // One line each, in public wording: no address of the relay.
  for (const auto& line : failures) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

TEST_F(VideoWindowWorkerTest, StopReachesADownloadThatKeepsFailing) {
  // The relay accepts the create and reports the video as done, but the download answers 502. The
  // video is paid for, and only its bytes are missing.
  relay.accept("t1");
  relay.script_task("t1", {VideoRelayFake::done("t1")});
  relay.script_content("t1", {ProviderReply::error(502, "bad gateway")});
  clock.on_pause = [this](std::size_t) { gate.pause(); };
  const auto run = text_run(1, 1);
  std::thread worker([&] { run_worker(*run); });
  ASSERT_TRUE(gate.wait_reached(1));  // the first pause between download tries
  run->stop_event->set();
  gate.open();
  worker.join();

  EXPECT_EQ(relay.post_count(), 1u);
  const auto failures = recorded.lines_starting("失败：第 1 个任务 text_video_00001.mp4 · ");
  ASSERT_EQ(failures.size(), 1u);
  // The failure text tells the user that fetching goes on later, which is true because the pending
  // record checked below is kept.
  EXPECT_NE(failures[0].find("稍后继续获取"), std::string::npos) << failures[0];
  EXPECT_EQ(recorded.lines().back(), "已停止新任务：成功 0，失败 1，未提交 0。");
  EXPECT_EQ(recorded.finished(), (std::vector<std::string>{"已停止新任务 · 成功0 · 失败1"}));
  // The paid video stays to be fetched: the next run of the same task reads it
  // back by GET.
  ASSERT_TRUE(find_pending_video(vw::task_key(run->values, run->tasks[0])));
  // The download now works. The second run has the same values and prompt, so it finds the record
  // and fetches the video; the POST count stays at 1.
  relay.script_content("t1", {VideoRelayFake::video(kWorkerVideoBytes)});
  clock.on_pause = nullptr;
  RecordingSink again;
  const auto second = text_run(1, 1);
  vw::run_worker(*second, again.sink());
  EXPECT_EQ(relay.post_count(), 1u);
  EXPECT_EQ(again.lines().back(), "全部结束：成功 1，失败 0，未提交 0。");
}

TEST_F(VideoWindowWorkerTest, PendingRecordIsFetchedWithNoPost) {
  auto run = text_run(2, 2);
  // The second paragraph was paid for by an earlier run.
  write_pending_video("t9", "seedance-2.0", relay.video_url() + "/t9", (dir / "elsewhere.mp4").string(),
                      vw::task_key(run->values, run->tasks[1]));
  relay.script_task("t9", {VideoRelayFake::done("t9")});
  relay.script_content("t9", {VideoRelayFake::video("earlier video")});
  // One create is served, for the first paragraph. The second has its record and needs none.
  testing::serve_videos(relay, 1, kWorkerVideoBytes);
  run_worker(*run);
  EXPECT_EQ(relay.post_count(), 1u);
  const auto bodies = posted_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["prompt"], "第1段");
  EXPECT_EQ(testing::read_file(dir / "out/text_video_00002.mp4"), "earlier video");
  EXPECT_LT(index_of("发现未取回的视频任务，继续获取原结果，不重新提交：text_video_00002.mp4"), recorded.lines().size());
  EXPECT_TRUE(recorded.lines_starting("提交第 2 ").empty());
  // Once the video is saved its record is removed, or a later run of the same paragraph would
  // fetch the old result again.
  EXPECT_FALSE(find_pending_video(vw::task_key(run->values, run->tasks[1])));
}

// Cut off before the relay's reply came: the next run finds the task sent
// without a reply; held back as the seller chose, it is listed and never
// sent, and sent once more otherwise.
TEST_F(VideoWindowWorkerTest, ATaskSentWithoutAReplyIsFoundAndHeldBackWhenTheSellerSaysSo) {
  relay.script_post({ProviderReply::failing(testing::ProviderFault::reset_after_request)});
  testing::serve_videos(relay, 1, kWorkerVideoBytes);
  const auto first = text_run(1, 1);
  run_worker(*first);
  ASSERT_EQ(relay.post_count(), 1u);

  // Two tasks this time. The first equals the one cut off above and the second is new, so the
  // lookup must return index 0 alone.
  auto held = text_run(2, 1);
  const std::vector<std::size_t> unsure = vw::sent_without_reply(held->values, held->tasks);
  ASSERT_EQ(unsure, (std::vector<std::size_t>{0}));
  // The mark makes the worker list the task in place of sending it. It counts as failed in the
  // summary, hence 成功 1 and 失败 1.
  held->tasks[0].unconfirmed = true;
  RecordingSink told;
  vw::run_worker(*held, told.sink());
  EXPECT_EQ(relay.post_count(), 2u) << "only the second task is sent";
  ASSERT_EQ(posted_bodies().back()["prompt"], "第2段");
  EXPECT_EQ(told.lines_starting(vw::UNCONFIRMED_LINE).size(), 1u);
  EXPECT_EQ(told.lines().back(), "全部结束：成功 1，失败 1，未提交 0。");
  EXPECT_EQ(vw::sent_without_reply(held->values, held->tasks), unsure) << "the record went unsettled";

  testing::serve_videos(relay, 1, kWorkerVideoBytes, "again");
  // The same task without the mark is sent again, the third POST in all. Its success settles the
  // old record, and no pending one is left either.
  const auto again = text_run(1, 1);
  vw::run_worker(*again, told.sink());
  EXPECT_EQ(relay.post_count(), 3u);
  EXPECT_TRUE(vw::sent_without_reply(again->values, again->tasks).empty());
  EXPECT_TRUE(list_pending_videos().empty());
}

TEST_F(VideoWindowWorkerTest, OnePostPerTaskWithItsBody) {
  testing::serve_videos(relay, 6, kWorkerVideoBytes);
  // Two equal paragraphs are two videos.
  auto run = run_of(vw::text_video_tasks({"同一段", "另一段", "同一段", "四", "五", "六"}, 10), 3);
  run_worker(*run);
  EXPECT_EQ(relay.post_count(), 6u);
  std::vector<std::string> prompts;
  for (const ojson& body : posted_bodies()) {
    prompts.push_back(body["prompt"]);
    // Duration and audio must go out as a JSON number and a boolean, not as strings. A text task
    // sends no reference list at all, not even an empty one.
    EXPECT_TRUE(body["duration"].is_number_integer());
    EXPECT_TRUE(body["audio"].is_boolean());
    EXPECT_FALSE(body.contains("reference_image_urls"));
  }
  std::vector<std::string> expected = {"同一段", "另一段", "同一段", "四", "五", "六"};
  // Three tasks run at once and may arrive in any order. Sorting keeps the duplicates, so the
  // comparison still checks that 同一段 was sent twice.
  std::sort(prompts.begin(), prompts.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(prompts, expected);
  EXPECT_EQ(recorded.lines().back(), "全部结束：成功 6，失败 0，未提交 0。");
}

TEST_F(VideoWindowWorkerTest, RefusedOrMissingReferenceFailsOnlyItsTask) {
  const fs::path refs = dir / "refs";
  testing::write_file(refs / "a.png", "png");
  testing::write_file(refs / "b.PNG", "png");
  testing::write_file(refs / "c.png", "png");
  // One byte over the limit, the smallest size that must be refused. The file is resized and not
  // written out, so the test needs no large buffer.
  fs::resize_file(refs / "b.PNG", VIDEO_REFERENCE_LIMIT + 1);
  testing::serve_videos(relay, 2, kWorkerVideoBytes);
  auto run = run_of(vw::image_video_tasks({refs / "a.png", refs / "b.PNG", refs / "c.png"}, {"展示"}), 1);
  // run_of() fills in the values of a text run, so the mode and the image flag are changed
  // afterwards and before the worker starts.
  run->values.mode = "图生视频";
  run->values.image_mode = true;
  fs::remove(refs / "c.png");  // deleted after the start
  run_worker(*run);
  // A picture that is too large or missing fails its task before the create, so one of the three
  // tasks costs a POST and the run goes on past the other two.
  EXPECT_EQ(relay.post_count(), 1u);
  const auto bodies = posted_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // "cG5n" is the base64 of the three bytes "png" written to a.png.
  EXPECT_EQ(bodies[0]["reference_image_urls"], ojson::array({"data:image/png;base64,cG5n"}));
  // Each failed task by its number and its video file, then why.
  const auto second = recorded.lines_starting("失败：第 2 个任务 ");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].ends_with(".mp4 · 参考图超过25MB：b.PNG（错误代码：E-GENERATION）")) << second[0];
  EXPECT_TRUE(recorded.lines_starting("提交第 2 ").empty());
  const auto third = recorded.lines_starting("失败：第 3 个任务 ");
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0].find(".mp4 · "), std::string::npos) << third[0];
  EXPECT_EQ(recorded.lines().back(), "全部结束：成功 1，失败 2，未提交 0。");
}

}  // namespace
}  // namespace kestrune
