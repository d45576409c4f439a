// A text-to-video run of the driven program against the loopback video relay:
// the program is killed while its video is still being made, started again,
// and Start is pressed once more with the same input. The video was paid for
// by the first POST: the second process fetches it instead of sending it
// again, and saves it once. Killed after its first of three videos was saved,
// the run is made again with a question whose default makes only the two
// videos not saved yet. Killed while the relay still held the reply to its
// create, the run is asked about at the next Start, and sends nothing by
// default; the answer settles the question, which later Starts do not ask
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "acceptance/program_run.h"
#include "fakes/held_replies.h"
#include "fakes/video_relay_fake.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using testing::files_under;
using testing::ProviderReply;
using testing::VideoRelayFake;

// The second test appends the task id to these bytes, as in kVideoBytes + "v2", so a picture of
// which task filled which file can be read from the content alone.
const std::string kVideoBytes = kestrune::testing::mp4_bytes(64 * 1024);

// Joins the files in directory order, which is unspecified, so callers search it for text that
// lies within one file. A missing folder gives an empty string.
std::string all_text_of(const fs::path& folder) {
  std::string out;
  for (const fs::path& p : files_under(folder)) out += testing::read_file(p);
  return out;
}

// Counts without overlap, since the search resumes behind each hit: "aa" occurs twice in "aaaa".
// The piece must not be empty, or the search would never move on.
int occurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

class InterruptedVideo : public ::testing::Test {
 protected:
  fs::path output() const { return run_.dir() / "输出"; }
  // Lies under the folder that ProgramRun hands the program as APPDATA. Both processes of a test
  // get the same one, which is how the second finds what the first left.
  fs::path recovery() const { return run_.dir() / "roaming" / "KestruneAI" / "待下载任务0501"; }
  // Holds a record for a video request that was sent but whose video is not saved yet: one file
  // after each kill here, none once the video is fetched.
  fs::path pending_videos() const { return recovery() / "videos"; }
  // Holds the record of a run that has saved videos but has not ended; the second test expects it
  // gone when the run ends.
  fs::path unended_runs() const { return recovery() / "video_runs"; }

  // Must run before start(), because the program gets its environment at the fork and finds its
  // settings in the runtime folder. Blank lines split the prompts into separate videos:
  // "a\n\nb\n\nc" gives three, saved as text_00001 to text_00003.
  void write_setup(const std::string& prompts = "旋转展示茶杯，柔和光线") {
    fs::create_directories(output());
    run_.add_env("TMPDIR=" + (run_.dir() / "tmp").string());
    fs::create_directories(run_.dir() / "tmp");
    json settings = {{"work_mode", "文生视频"},
                     {"output_dir", output().string()},
                     {"mode_prompts", {{"文生视频", prompts}}},
                     {"video_generation",
                      {{"model", "seedance-2.0"}, {"gpt_enabled", false}, {"duration", 8}, {"resolution", "720p"},
                       {"aspect_ratio", "16:9"}}}};
    testing::write_file(run_.runtime_dir() / "settings.json", settings.dump(2));
    // The image route only names where the video key comes from; the video
    // relay is the loopback fake.
    json route = {{"name", "验收线路"},
                  {"protocol", "ruruzode_async"},
                  {"credential_key", "image"},
                  {"edit_url", relay_.relay().url("/v1/images/edits")},
                  {"generation_url", relay_.relay().url("/v1/images/generations")},
                  {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}}};
    json config = {{"server", {{"enabled", false}}},
                   {"endpoints", {{"video_url", relay_.video_url()}}},
                   {"image", {{"active_route", "acceptance"}, {"routes", {{"acceptance", route}}}}}};
    testing::write_file(run_.runtime_dir() / "runtime_api_config.json", config.dump(2));
    // The tests search the records on disk for this exact key, so the two spellings must stay the
    // same.
    run_.add_env("QVRN_IMAGE_API_KEY=sk-acceptance-video-0001");
  }

  // An empty map stands for both no answer and an answer that is not "ok", so callers need no
  // separate error path.
  std::map<std::string, std::string> status() {
    std::optional<std::string> reply = run_.drive("status");
    if (!reply || !reply->starts_with("ok ")) return {};
    return testing::status_words(*reply);
  }

  // The limit is checked between calls of the condition, not during one. A condition that drives
  // the program can block for some seconds itself, so the whole wait may last longer than the
  // limit.
  template <class Condition>
  bool wait_for(Condition done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    // One last look, for a condition that came true during the final sleep or took the time up
    // itself.
    return done();
  }

  // A key missing from the map reads as an empty string, so a program that does not answer counts
  // as busy. A run that has not begun can look the same as one that has ended, so the tests pair
  // this with a result they expect.
  bool idle() {
    auto s = status();
    return s["worker"] == "0" && s["preflight"] == "0" && s["start"] == "normal";
  }

  // Partial files with another extension are not counted. The order is that of the directory, so
  // with several videos compare by name, not by position.
  std::vector<fs::path> videos() {
    std::vector<fs::path> out;
    for (const fs::path& p : files_under(output()))
      if (p.extension() == ".mp4") out.push_back(p);
    return out;
  }

  // Declared before run_ and so destroyed after it: programs still running are killed while the
  // relay they talk to exists.
  VideoRelayFake relay_;
  testing::ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};
};

TEST_F(InterruptedVideo, KilledWhileItPollsThenStartedAgainFetchesThePaidVideoOnce) {
  ASSERT_TRUE(run_.display_ok());
  relay_.script_post({ProviderReply::json({{"id", "v1"}, {"object", "video"}, {"status", "queued"}})});
  // Keeps the task unfinished, so that the kill falls while the program is polling.
  relay_.script_task("v1", {VideoRelayFake::status("v1", "processing", 40)});
  write_setup();

  pid_t first = run_.start();
  auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  // A status request for v1 shows that the program has received the create reply and knows the
  // task id. Killing it earlier would test the case of the lost reply instead.
  ASSERT_TRUE(wait_for([&] { return !relay_.requests(VideoRelayFake::task_path("v1")).empty(); }, 60s))
      << run_.drive("log").value_or("");
  // SIGKILL lets no shutdown code run, and the call waits for the process to end, so the files
  // checked next no longer change.
  run_.kill_hard(first);
  EXPECT_EQ(relay_.post_count(), 1u);
  EXPECT_TRUE(videos().empty());
  ASSERT_EQ(files_under(pending_videos()).size(), 1u) << "the paid task left no record";

  // Meanwhile the relay finished the video.
  relay_.script_task("v1", {VideoRelayFake::done("v1")});
  relay_.script_content("v1", {VideoRelayFake::video(kVideoBytes)});

  pid_t second = run_.start();
  window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window after the kill";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  // The file alone is not enough: the record is checked below, and the window closed, only after
  // the run has ended.
  ASSERT_TRUE(wait_for([&] { return videos().size() == 1 && idle(); }, 120s)) << run_.drive("log").value_or("");

  // The count covers both processes: 1 is the first one's POST, so the second got the video by its
  // task id.
  EXPECT_EQ(relay_.post_count(), 1u) << "the video was paid for twice";
  const std::vector<fs::path> saved = videos();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename().string(), "text_00001-video.mp4");
  EXPECT_EQ(testing::read_file(saved[0]), kVideoBytes);
  for (const fs::path& p : files_under(output())) EXPECT_NE(p.extension(), ".part") << p;
  EXPECT_TRUE(files_under(pending_videos()).empty()) << "the fetched task's record stayed";
  EXPECT_NE(all_text_of(run_.runtime_dir() / "日志").find("发现未取回的视频任务，继续获取原结果，不重新提交：text_00001"),
            std::string::npos);

  ASSERT_TRUE(run_.close_window(*window));
  // Zero means a normal exit. A death by signal would give 128 plus its number, such as 137 for
  // SIGKILL, and a program still running after 60 s gives -1.
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

TEST_F(InterruptedVideo, KilledAfterItsFirstVideoThenStartedAgainMakesOnlyTheOthersByDefault) {
  ASSERT_TRUE(run_.display_ok());
  // Replies go out in order over both processes: v1 and v2 before the kill, v3 after it. The spare
  // v4 gives a wrongly repeated request a valid task, so the fault shows in the counts and
  // contents below.
  std::vector<ProviderReply> posts;
  for (const char* id : {"v1", "v2", "v3", "v4"})
    posts.push_back(ProviderReply::json({{"id", id}, {"object", "video"}, {"status", "queued"}}));
  relay_.script_post(std::move(posts));
  for (const std::string id : {"v1", "v3", "v4"}) {
    relay_.script_task(id, {VideoRelayFake::done(id)});
    relay_.script_content(id, {VideoRelayFake::video(kVideoBytes + id)});
  }
  relay_.script_task("v2", {VideoRelayFake::status("v2", "processing", 40)});
  write_setup("旋转展示茶杯\n\n花瓶特写\n\n木盒开合");

  pid_t first = run_.start();
  auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  // Waits for the point between two videos: the first is saved, the second is paid for and being
  // polled, the third is not sent.
  ASSERT_TRUE(wait_for(
      [&] { return videos().size() == 1 && !relay_.requests(VideoRelayFake::task_path("v2")).empty(); }, 120s))
      << run_.drive("log").value_or("");
  run_.kill_hard(first);
  ASSERT_EQ(relay_.post_count(), 2u);
  ASSERT_EQ(files_under(pending_videos()).size(), 1u) << "the paid task left no record";
  const std::vector<fs::path> runs = files_under(unended_runs());
  EXPECT_EQ(runs.size(), 1u) << "the killed run left no record of its saved video";
  for (const fs::path& file : runs) {
    const std::string record = testing::read_file(file);
    // The record must name the saved file, since the next process has to tell from it which video
    // is already made.
    EXPECT_NE(record.find("text_00001-video.mp4"), std::string::npos) << record;
    EXPECT_EQ(record.find("sk-acceptance-video-0001"), std::string::npos) << "a record holds no key";
  }

  relay_.script_task("v2", {VideoRelayFake::done("v2")});
  relay_.script_content("v2", {VideoRelayFake::video(kVideoBytes + "v2")});

  pid_t second = run_.start();
  window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window after the kill";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  // At least three, not exactly three, so that a surplus video ends the wait and fails in the
  // checks below, not after the full 120 s.
  ASSERT_TRUE(wait_for([&] { return videos().size() >= 3 && idle(); }, 120s)) << run_.drive("log").value_or("");

  // Saved before the kill: kept, not made again; paid before the kill:
  // fetched; only the third is sent.
  EXPECT_EQ(relay_.post_count(), 3u) << "a saved video was paid for twice";
  // Keyed by file name, so order does not matter. The id at the end of the bytes proves that
  // text_00003 came from v3, the one new request.
  std::map<std::string, std::string> saved;
  for (const fs::path& p : videos()) saved[p.filename().string()] = testing::read_file(p);
  EXPECT_EQ(saved, (std::map<std::string, std::string>{{"text_00001-video.mp4", kVideoBytes + "v1"},
                                                        {"text_00002-video.mp4", kVideoBytes + "v2"},
                                                        {"text_00003-video.mp4", kVideoBytes + "v3"}}));
  const std::string dialogs = testing::read_file(run_.dir() / "dialogs.jsonl");
  EXPECT_NE(dialogs.find("继续未完成的视频任务？"), std::string::npos) << dialogs;
  EXPECT_NE(dialogs.find("已保存 1 个视频（共 3 个）"), std::string::npos) << dialogs;
  EXPECT_TRUE(files_under(pending_videos()).empty());
  EXPECT_TRUE(files_under(unended_runs()).empty()) << "a run that ended keeps no record";

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

TEST_F(InterruptedVideo, KilledBeforeTheCreateReplyThenStartedAgainAsksOnceAndSendsNothingByDefault) {
  ASSERT_TRUE(run_.display_ok());
  const std::string kNotSent = "上次已发送但未收到回复，本次不重新提交：text_00001";
  // The relay makes the task and holds its reply until the client is gone.
  testing::HeldReplies held;
  // Must be in place before Start is pressed, or the reply could reach the program.
  held.hold(relay_.relay(), testing::VIDEO_RELAY_PATH,
            ProviderReply::json({{"id", "v1"}, {"object", "video"}, {"status", "queued"}}));
  // The video is ready on the relay throughout, but the program never received the id v1, so no
  // video may appear in the output folder.
  relay_.script_task("v1", {VideoRelayFake::done("v1")});
  relay_.script_content("v1", {VideoRelayFake::video(kVideoBytes)});
  write_setup();

  pid_t first = run_.start();
  auto window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window";
  ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
  // One held reply means the relay has the request and the program has no answer yet, which is the
  // state the kill must catch.
  ASSERT_TRUE(wait_for([&] { return held.held() == 1; }, 60s)) << run_.drive("log").value_or("");
  run_.kill_hard(first);
  held.open();
  EXPECT_EQ(relay_.post_count(), 1u);
  // The list is kept to compare at the end. That a record exists without any reply shows it does
  // not depend on the task id.
  const std::vector<fs::path> records = files_under(pending_videos());
  ASSERT_EQ(records.size(), 1u) << "the sent request left no record";
  EXPECT_EQ(testing::read_file(records[0]).find("sk-acceptance-video-0001"), std::string::npos)
      << "a record holds no key";

  pid_t second = run_.start();
  window = run_.wait_window(60000);
  ASSERT_TRUE(window) << "the program showed no window after the kill";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(run_.drive("press start_btn", 30s), "ok");
    // The run logs add up, so the line must occur once after the first Start and twice after the
    // second. Checking for its mere presence would let the second Start pass on the first one's
    // line.
    ASSERT_TRUE(wait_for([&] { return occurrences(all_text_of(run_.runtime_dir() / "日志"), kNotSent) == start && idle(); },
                         120s))
        << run_.drive("log").value_or("");
  }

  EXPECT_EQ(relay_.post_count(), 1u) << "the video was paid for twice";
  EXPECT_TRUE(videos().empty());
  // Declining to send again settles the question but does not delete the record, so the same path
  // must still be there.
  EXPECT_EQ(files_under(pending_videos()), records) << "the unconfirmed task's record went";
  // Counts over both Starts of the second process. The sink holds one JSON object per line, and
  // dialogs with other titles are skipped.
  std::size_t asked = 0;
  std::istringstream lines(testing::read_file(run_.dir() / "dialogs.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const json dialog = json::parse(line);
    if (dialog.value("title", "") != "视频任务可能已提交") continue;
    ++asked;
    EXPECT_EQ(dialog.value("type", ""), "yesno") << line;
    EXPECT_NE(dialog.value("message", "").find("点‘否’：本次和以后都不重新提交"), std::string::npos) << line;
  }
  EXPECT_EQ(asked, 1u) << "the answer did not settle the question";

  ASSERT_TRUE(run_.close_window(*window));
  EXPECT_EQ(run_.wait_exit(second, 60s), 0);
}

}  // namespace
}  // namespace kestrune
