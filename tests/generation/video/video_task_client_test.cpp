// The video task client against a loopback video relay: one POST per call in
// every case, polling by the relay's statuses, the streamed download with its
// retries, the pending-video record and the resume that never posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "fakes/video_relay_fake.h"
#include "generation/image_client_fixture.h"
#include "generation/video/pending_video.h"
#include "generation/video/video_task_client.h"
#include "records/generation_outcome.h"
#include "records/paid_requests.h"
#include "records/task_history.h"
#include "support/route_named.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ActiveRouteGuard;
using testing::LogLines;
using testing::ManualClock;
using testing::PrivateUserFolders;
using testing::ProviderFault;
using testing::ProviderReply;
using testing::ProviderRequest;
using testing::TempDir;
using testing::VideoRelayFake;

// Drives the video client through a create, its polls, the download and a later resume, and checks
// what the relay received, what was logged and what stayed on disk. The fixture points the builtin
// service at local relay addresses, gives each route its own key and puts the client on a manual
// clock, so an hour of waiting is only a list of recorded pauses. Tests script the relay's replies
// first, then call run(), which turns a thrown failure into a value to inspect. Hooks in the
// clock's pauses and the relay's responder look at shared state, such as the pending records,
// while the call is still under way.
constexpr const char* kDefaultKey = "sk-default-video-0001";
constexpr const char* kTaskKeikKey = "sk-keik-video-00002";
constexpr const char* kYmanKey = "sk-yman-video-00003";
constexpr const char* kYmanModel = "seedance2.0-fast720p";
// Every download that should succeed serves these same bytes, so comparing the saved file with
// them shows that a retry neither appended to nor mixed in an earlier partial body.
const std::string kTaskVideoBytes = kestrune::testing::mp4_bytes(4096);

// What one client call came to: written is set when it returned a path, failure when it threw.
// Tests assert on written first and print text(), so an unexpected failure shows its message.
struct TaskOutcome {
  std::optional<fs::path> written;
  std::exception_ptr failure;
  std::string text() const { return failure_text(failure); }
  // The text of the failure the outer one was raised from.
  std::string cause_text() const {
    // Stays empty when the visitor is not called, so a test expecting a particular cause fails on
    // its text instead of crashing.
    std::string out;
    visit_failure(failure, [&](const FailureView& v) { out = failure_text(v.cause); });
    return out;
  }
  template <class F>
  const F* as() const {
    // Rethrows the stored exception to let the catch clause do the type match, so a class derived
    // from F matches too. The result is null both for another type and for no failure at all,
    // which lets one ASSERT_NE against null rule out success as well.
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const F& f) {
      return &f;
    } catch (...) {
    }
    return nullptr;
  }
};

// Members are built in the order written and destroyed in reverse, so the relay, the clock and the
// log are gone before the temporary folder and the private user folders. Keep folders first: the
// members after it may start threads.
class VideoClientTest : public ::testing::Test {
 protected:
  PrivateUserFolders folders;  // before any thread
  TempDir out;
  ActiveRouteGuard service_guard;
  VideoRelayFake relay;
  ManualClock clock;
  LogLines log;
  // Shared by the calls of one test that pass it, and replaced only with the next fixture. A test
  // that sets it and then wants another call to go through has to pass a fresh event.
  std::shared_ptr<platform::StopEvent> stop = std::make_shared<platform::StopEvent>();
  // Upper bound for the POST check in TearDown. run() raises it; a test that calls
  // create_poll_download_video directly has to raise it itself, while a resume must not, since a
  // resume is never allowed to post.
  std::size_t calls = 0;

  void SetUp() override {
    // Starts from a copy of the current values and replaces only the video addresses and keys, so
    // the remaining settings keep what they had.
    BuiltinServiceValues v = *builtin_service();
    v.video_url = relay.video_url();
    // This address ends in a slash and the next one does not. The submission test expects each to
    // be posted to exactly as configured.
    v.keik_video_url = relay.relay().url("/keik/v1/videos/");
    v.yman_video_url = relay.relay().url("/yman/v1/videos");
    v.video_api_key = kDefaultKey;
    v.keik_video_api_key = kTaskKeikKey;
    v.yman_video_api_key = kYmanKey;
    replace_builtin_service(std::move(v));
    // Both the time and the pause come from the manual clock, so deadlines advance by the waits
    // the client asks for. Tests can then compare exact waits through clock.pauses().
    ImageClientTiming t = clock.timing();
    set_video_client_timing(VideoClientTiming{t.now, t.pause});
  }
  void TearDown() override {
    // Puts back the default timing before the members go, because the installed functions came
    // from this fixture's clock and the setting outlives it.
    set_video_client_timing({});
    // However each call ended, its job was paid for at most once.
    EXPECT_LE(relay.post_count(), calls);
  }

  // One fixed name for all runs of a test. A loop that saves several videos has to remove each
  // one, or the next run finds the name taken and saves under a numbered name.
  fs::path target() const { return out / "商品一-video.mp4"; }

  // The default key means that repeated runs in a test count as the same task unless they name
  // another key. Tests that look up records by key pass their own.
  TaskOutcome run(const ojson& payload = ojson{{"model", "sora-2"}, {"prompt", "旋转展示"}},
              const std::string& task_key = "key-1") {
    TaskOutcome o;
    // Counted before the call, so a call that throws after its POST is still covered by the bound
    // in TearDown.
    ++calls;
    try {
      o.written = create_poll_download_video(payload, target(), log.callback(), stop, task_key);
    } catch (...) {
      o.failure = std::current_exception();
    }
    return o;
  }

  // Matches keep the order in which they were logged, so a whole sequence can be compared, and
  // front() and back() mean first and latest. The log covers the whole test, not just the last
  // run.
  std::vector<std::string> lines_with(const std::string& piece) const {
    std::vector<std::string> found;
    for (const auto& line : log.lines())
      if (line.find(piece) != std::string::npos) found.push_back(line);
    return found;
  }

  // Keeps GETs only, so a count of polls or downloads cannot be raised by a POST to the same path.
  std::vector<ProviderRequest> gets(const std::string& path) const {
    std::vector<ProviderRequest> found;
    for (auto& r : relay.requests(path))
      if (r.method == "GET") found.push_back(r);
    return found;
  }
};

// ---- Submission ------------------------------------------------------------

TEST_F(VideoClientTest, StopSetBeforehandSendsNothing) {
  stop->set();
  const TaskOutcome o = run();
  EXPECT_EQ(o.text(), "任务已停止，未提交。");
  EXPECT_EQ(relay.post_count(), 0u);
}

TEST_F(VideoClientTest, EndpointAndKeyFollowTheModel) {
  struct Case {
    ojson payload;
    std::string path;
    std::string key;
  };
  // A missing model and a null one both take the default route. The padded, upper-case name still
  // reaches its own route, so the choice ignores case and surrounding spaces.
  const std::vector<Case> cases = {
      {ojson{{"prompt", "无模型"}}, testing::VIDEO_RELAY_PATH, kDefaultKey},
      {ojson{{"model", nullptr}}, testing::VIDEO_RELAY_PATH, kDefaultKey},
      {ojson{{"model", "  SD2-900 "}}, "/keik/v1/videos/", kTaskKeikKey},
      {ojson{{"model", kYmanModel}}, "/yman/v1/videos", kYmanKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // The default path serves two of the cases, so each case measures its own growth instead of
    // expecting a total of one.
    const std::size_t before = relay.requests(c.path).size();
    // A 404 ends the call at submission, so the address, key and body can be checked without
    // scripting any poll or download.
    relay.relay().script(c.path, {ProviderReply::error(404, "no such relay")});
    const TaskOutcome o = run(c.payload);
    ASSERT_NE(o.as<SubmittedTaskError>(), nullptr) << o.text();
    EXPECT_EQ(o.text(), "视频任务提交失败 HTTP-404");
    const auto posts = relay.requests(c.path);
    ASSERT_EQ(posts.size(), before + 1);
    const ProviderRequest& post = posts.back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Authorization").value_or(""), std::string("Bearer ") + c.key);
    EXPECT_EQ(post.header("Accept").value_or(""), "application/json");
    EXPECT_EQ(post.header("Content-Type").value_or(""), "application/json");
    // The body goes out as given: the padded model name chooses the route but is not tidied in the
    // payload.
    EXPECT_EQ(post.json(), c.payload);
  }
  // Counts across all three paths, so a second POST sent to a different route than the expected
  // one would show here too.
  EXPECT_EQ(relay.relay().post_count(), cases.size());  // one per call
}

TEST_F(VideoClientTest, SubmissionStatusesDecideWhetherTheJobCountsAsSent) {
  struct Case {
    ProviderReply reply;
    bool submitted;  // SubmittedTaskError: never to be sent again
    std::string text;
  };
  // Only the 302 and the 404 raise SubmittedTaskError here. The 429, the 503 and the 200 replies
  // without a usable task id raise another failure, whose text quotes the reply or says what it
  // lacked.
  const std::vector<Case> cases = {
      {VideoRelayFake::redirect(relay.elsewhere_url(testing::VIDEO_RELAY_PATH)), true, "视频任务提交失败 HTTP-302"},
      {ProviderReply::error(404, "not found"), true, "视频任务提交失败 HTTP-404"},
      {ProviderReply::error(429, "slow down"), false, "视频任务提交失败 HTTP 429: {\"error\":{\"message\":\"slow down\""},
      {ProviderReply::html_page(503), false, "视频任务提交失败 HTTP 503: <!DOCTYPE html>"},
      {VideoRelayFake::video(""), false, "视频任务提交返回空内容或非JSON内容 HTTP 200"},
      {ProviderReply::html_page(200), false, "视频任务提交返回空内容或非JSON内容 HTTP 200"},
      {ProviderReply::json(ojson::array({{{"id", "x"}}})), false, "视频任务提交成功但没有 task_id：[{\"id\": \"x\"}]"},
      {ProviderReply::json({{"id", ""}, {"status", "queued"}}), false, "视频任务提交成功但没有 task_id："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    relay.script_post({c.reply});
    const std::size_t before = relay.relay().post_count();
    const TaskOutcome o = run();
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.as<SubmittedTaskError>() != nullptr, c.submitted) << o.text();
    // Compared as a prefix, because several messages go on with reply text that the table gives
    // only in part.
    EXPECT_TRUE(o.text().starts_with(c.text)) << o.text();
    EXPECT_EQ(relay.relay().post_count(), before + 1);
    // This list holds named tasks only. A create that got no task id may still have left a sent
    // record, which find_sent_videos reports and the test for unnamed tasks covers.
    EXPECT_TRUE(list_pending_videos().empty());
  }
  EXPECT_EQ(relay.elsewhere().get_count() + relay.elsewhere().post_count(), 0u);  // the POST followed nothing
}

// A create is on record before it leaves: a process killed while the relay
// holds the reply leaves the next run knowing that the task may be made. The
// reply's task id turns that record into the ordinary one, in the same file.
TEST_F(VideoClientTest, TheCreateIsOnRecordBeforeItLeavesAndItsTaskIdFillsTheSameRecord) {
  std::vector<PendingVideo> while_sent;
  // Runs while the client is still waiting for its reply, which is the only moment to see the
  // record without a task id. The reply itself names task t, so relay.accept is not needed.
  relay.relay().set_responder(testing::VIDEO_RELAY_PATH, [&](const ProviderRequest&) {
    while_sent = find_sent_videos("job-1");
    return std::optional<ProviderReply>(ProviderReply::json({{"id", "t"}, {"status", "queued"}}));
  });
  std::vector<PendingVideo> while_polled;
  clock.on_pause = [&](std::size_t n) {
    // The first pause follows the "processing" poll. By then the create's reply has been handled,
    // so the record should already carry its task id.
    if (n == 1) while_polled = list_pending_videos();
  };
  relay.script_task("t", {VideoRelayFake::status("t", "processing", 10), VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  const TaskOutcome o = run(ojson{{"model", "sora-2"}}, "job-1");
  ASSERT_TRUE(o.written) << o.text();

  ASSERT_EQ(while_sent.size(), 1u) << "nothing on record while the relay held the reply";
  EXPECT_TRUE(while_sent[0].awaiting_task());
  EXPECT_EQ(while_sent[0].model, "sora-2");
  EXPECT_EQ(while_sent[0].output_path, target().string());
  ASSERT_EQ(while_polled.size(), 1u);
  // The same file before and after the reply: the id is filled in where the sent record stood, so
  // there are never two records for one task, nor a gap with none.
  EXPECT_EQ(while_polled[0].file, while_sent[0].file);
  EXPECT_EQ(while_polled[0].task_id, "t");
  EXPECT_EQ(while_polled[0].task_key, "job-1");
  // Looks at the folder itself and not at a list, so a leftover of either kind, sent or named,
  // would be noticed.
  EXPECT_TRUE(fs::is_empty(pending_video_root())) << "the saved video's records stayed";
  EXPECT_EQ(relay.post_count(), 1u);
}

// The relay's answer decides whether a create that named no task stays on
// record: only a 4xx that names no task, or a request that never left, shows
// that nothing was made. A later create of the same task replaces the record.
TEST_F(VideoClientTest, ACreateThatNamedNoTaskStaysOnRecordUnlessPlainlyRefused) {
  struct Case {
    const char* name;
    ProviderReply reply;
    // Whether the record stays is judged apart from the error type. A 503 does not raise
    // SubmittedTaskError yet keeps its record, since the job may exist; a 404 does raise it yet
    // drops the record.
    bool stays;
  };
  const std::vector<Case> cases = {
      {"reset once read", ProviderReply::failing(ProviderFault::reset_after_request), true},
      {"closed once read", ProviderReply::failing(ProviderFault::close_after_request), true},
      {"reset inside the reply", VideoRelayFake::with_fault(ProviderReply::json({{"id", "cut"}}),
                                                            ProviderFault::reset_inside_body), true},
      {"503", ProviderReply::html_page(503), true},
      {"200 without a task id", ProviderReply::json({{"status", "queued"}}), true},
      {"200 not JSON", ProviderReply::html_page(200), true},
      {"302", VideoRelayFake::redirect(relay.elsewhere_url(testing::VIDEO_RELAY_PATH)), true},
      {"400", ProviderReply::error(400, "prompt refused"), false},
      {"401", ProviderReply::error(401, "invalid key"), false},
      {"404 empty", ProviderReply::status_only(404), false},
      {"429", ProviderReply::error(429, "slow down"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.script_post({c.reply});
    const TaskOutcome o = run(ojson{{"model", "sora-2"}}, "job-2");
    ASSERT_TRUE(o.failure);
    const std::vector<PendingVideo> sent = find_sent_videos("job-2");
    EXPECT_EQ(sent.size(), c.stays ? 1u : 0u);
    // Whatever the reply, none of these creates got a usable task id, so nothing may appear among
    // the records that can be polled.
    EXPECT_TRUE(list_pending_videos().empty());
    for (const PendingVideo& record : sent) {
      EXPECT_TRUE(record.awaiting_task());
      // Clears the case's record so that the next case counts only its own, and so that the folder
      // count at the end of the test starts from nothing.
      remove_pending_video(record);
    }
  }

  // Sent twice without a reply: the second create replaces the first's
  // record, so the task is on record once.
  relay.script_post({ProviderReply::failing(ProviderFault::reset_after_request),
                     ProviderReply::failing(ProviderFault::reset_after_request)});
  run(ojson{{"model", "sora-2"}}, "job-3");
  const std::vector<PendingVideo> first = find_sent_videos("job-3");
  run(ojson{{"model", "sora-2"}}, "job-3");
  const std::vector<PendingVideo> second = find_sent_videos("job-3");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // A different id shows that the record left is the second create's. Equal ids would mean that
  // the first had been kept and the second never written.
  EXPECT_NE(first[0].id, second[0].id);
  // A body that cannot be sent leaves nothing on record.
  EXPECT_TRUE(run(ojson{{"model", "sora-2"}, {"prompt", std::string("\xff\xfe")}}, "job-4").failure);
  EXPECT_TRUE(find_sent_videos("job-4").empty());
  // Without a key nothing could find it: nothing is written.
  relay.script_post({ProviderReply::failing(ProviderFault::reset_after_request)});
  run(ojson{{"model", "sora-2"}}, "");
  // The one file left is the second job-3 record: the job-2 records were removed above, job-4 left
  // none and the call without a key wrote none.
  EXPECT_EQ(std::distance(fs::directory_iterator(pending_video_root()), fs::directory_iterator()), 1);
}

// A sent record is kept apart from the records of named tasks; a record
// written before sent records existed reads as it always did, and a file
// that names neither a task nor a sent request is no record.
TEST_F(VideoClientTest, SentAndNamedRecordsAreReadApart) {
  const fs::path folder = pending_video_root();
  // Written by hand in the older form, with a task id and no mark of a sent request. It shares the
  // key "k" with the two records below, so only their contents can tell them apart.
  testing::write_file(folder / "0123456789abcdef0123456789abcdef.json",
                      R"({"id":"0123456789abcdef0123456789abcdef","task_id":"old-1","model":"sora-2",)"
                      R"("poll_url":"http://127.0.0.1:1/v1/videos/old-1","output_path":"/o/a.mp4",)"
                      R"("task_key":"k","created_at":"2026-01-01T00:00:00+08:00"})");
  // Both the task id and the poll address are empty, and nothing says that a request was sent. It
  // must show up in neither list, although its file name and key look right.
  testing::write_file(folder / "fedcba9876543210fedcba9876543210.json",
                      R"({"id":"fedcba9876543210fedcba9876543210","task_id":"","poll_url":"","task_key":"k"})");
  const PendingVideo sent = write_sent_video("sora-2", "/o/b.mp4", "k");
  ASSERT_EQ(list_pending_videos().size(), 1u);
  EXPECT_EQ(list_pending_videos()[0].task_id, "old-1");
  EXPECT_EQ(find_pending_video("k")->task_id, "old-1");
  const std::vector<PendingVideo> found = find_sent_videos("k");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, sent.file);
  EXPECT_EQ(found[0].output_path, "/o/b.mp4");
  EXPECT_TRUE(any_sent_video());
  EXPECT_TRUE(find_sent_videos("other").empty());
  remove_pending_video(sent);
  // The two handwritten files are still in the folder, so this also shows that neither of them is
  // taken for a sent record.
  EXPECT_FALSE(any_sent_video());
}

TEST_F(VideoClientTest, TaskIdFormsAndTheirPollAddresses) {
  struct Case {
    ojson created;
    std::string id;
    std::string target;  // the poll's request target as sent
  };
  // An empty "id" falls back to "task_id", which is trimmed; a number is turned into text, 42 into
  // "42". In the last case "/", "?" and "#" are percent-encoded, since raw they would split the id
  // into a path, a query and a fragment.
  const std::vector<Case> cases = {
      {ojson{{"id", "abc"}}, "abc", "/v1/videos/abc"},
      {ojson{{"id", ""}, {"task_id", "  t-1 "}}, "t-1", "/v1/videos/t-1"},
      {ojson{{"id", 42}}, "42", "/v1/videos/42"},
      {ojson{{"id", "a/b?c#d"}}, "a/b?c#d", "/v1/videos/a%2Fb%3Fc%23d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    relay.script_post({ProviderReply::json(c.created)});
    relay.script_task(c.id, {VideoRelayFake::done(c.id)});
    relay.script_content(c.id, {VideoRelayFake::video(kTaskVideoBytes)});
    const TaskOutcome o = run();
    ASSERT_TRUE(o.written) << o.text();
    // The log shows the id as the relay gave it, after trimming, while the request target below
    // carries the encoded form.
    EXPECT_EQ(lines_with("任务已创建：").back(), "任务已创建：" + c.id + "，开始异步轮询。");
    const auto polls = gets(VideoRelayFake::task_path(c.id));
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.front().target, c.target);
    // Frees the name, so the next case saves to the same target and not to a numbered one.
    fs::remove(*o.written);
  }
}

TEST_F(VideoClientTest, DotSegmentIdsAreNeverPolled) {
  // As a path segment ".." means the parent, so a poll for it could land on an address above the
  // videos path. Percent-encoding does not help, because dots are ordinary characters there.
  relay.script_post({ProviderReply::json({{"id", ".."}})});
  const TaskOutcome o = run();
  ASSERT_NE(o.as<SubmittedTaskError>(), nullptr) << o.text();
  // The id is still reported, since the relay accepted the job and the caller has to know that it
  // was sent.
  EXPECT_EQ(o.as<SubmittedTaskError>()->task_id, "..");
  EXPECT_EQ(relay.relay().get_count(), 0u);
}

// A video is paid once its request is sent; until the relay's task is on
// record, a process that ends loses it, and the closing window counts it.
TEST_F(VideoClientTest, TheRequestCountsAsOnItsWayUntilItsTaskIsRecorded) {
  // Optional, so that a responder that never ran leaves it empty, and an empty optional compares
  // unequal to any count.
  std::optional<std::size_t> while_sent;
  relay.relay().set_responder(testing::VIDEO_RELAY_PATH, [&](const ProviderRequest&) {
    while_sent = paid_requests::on_wire();
    return std::optional<ProviderReply>(ProviderReply::json({{"id", "t"}, {"status", "queued"}}));
  });
  std::optional<std::size_t> while_polled;
  clock.on_pause = [&](std::size_t) { while_polled = paid_requests::on_wire(); };
  relay.script_task("t", {VideoRelayFake::status("t", "processing", 45), VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  // The counter belongs to the process and not to this fixture, so the checks compare against its
  // value before the call.
  const std::size_t before = paid_requests::on_wire();
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  EXPECT_EQ(while_sent, before + 1);
  EXPECT_EQ(while_polled, before) << "the task is on record: it can be fetched later";
  EXPECT_EQ(paid_requests::on_wire(), before);
  EXPECT_EQ(relay.post_count(), 1u);
}

// ---- Polling -----------------------------------------------------------------

TEST_F(VideoClientTest, StatusLinesOnlyOnChangeAndSuccessInAnyCase) {
  relay.accept("t");
  // Six polls: the repeated "queued" adds no line, the number 45 and the text "60%" are both shown
  // as percentages, and an empty status with null progress reads "unknown" and "-" without ending
  // the polling. " SUCCEEDED " counts as done despite its case and spaces.
  relay.script_task("t", {VideoRelayFake::status("t", "queued"), VideoRelayFake::status("t", "queued"),
                          VideoRelayFake::status("t", "processing", 45), VideoRelayFake::status("t", "processing", "60%"),
                          VideoRelayFake::status("t", "", nullptr), VideoRelayFake::done("t", "", " SUCCEEDED ")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  EXPECT_EQ(*o.written, target());
  EXPECT_EQ(testing::read_file(target()), kTaskVideoBytes);
  EXPECT_FALSE(fs::exists(target().string() + ".part"));
  const std::vector<std::string> expected = {
      "任务状态：t \u00B7 queued \u00B7 -", "任务状态：t \u00B7 processing \u00B7 45%",
      "任务状态：t \u00B7 processing \u00B7 60%", "任务状态：t \u00B7 unknown \u00B7 -",
      "任务状态：t \u00B7 succeeded \u00B7 100%"};
  EXPECT_EQ(lines_with("任务状态："), expected);
  // Six polls need five waits: the finished reply leads straight to the download.
  EXPECT_EQ(clock.pauses(), (std::vector<double>{6, 6, 6, 6, 6}));
  EXPECT_TRUE(list_pending_videos().empty());  // gone once the video is in place
}

TEST_F(VideoClientTest, TransientPollFailuresWaitAndKeepPolling) {
  relay.accept("t");
  relay.script_task("t", {ProviderReply::html_page(503), ProviderReply::error(429, "busy"),
                          ProviderReply::failing(ProviderFault::reset_after_request), VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  // The two HTTP refusals each wait 8 s, the dropped connection the usual 6 s. None of them ends
  // the task, which is already paid for.
  EXPECT_EQ(clock.pauses(), (std::vector<double>{8, 8, 6}));
  EXPECT_EQ(lines_with("轮询暂时不可用"),
            (std::vector<std::string>{"轮询暂时不可用 HTTP 503，保留 task_id：t", "轮询暂时不可用 HTTP 429，保留 task_id：t"}));
  ASSERT_EQ(lines_with("轮询网络波动").size(), 1u);
  EXPECT_TRUE(lines_with("轮询网络波动")[0].starts_with("轮询网络波动，保留 task_id 继续查询：t，"));
}

TEST_F(VideoClientTest, PollFailuresEndAsSubmittedTask) {
  struct Case {
    std::vector<ProviderReply> polls;
    std::string cause;
    std::string code;
    bool record_kept;  // the relay did not say the task failed
  };
  // The first three cases leave the task's fate unknown, so its record stays for a later resume.
  // In the last the relay itself says "Failed", matched in any case, and there is nothing left to
  // fetch.
  const std::vector<Case> cases = {
      {{ProviderReply::error(401, "bad key")}, "视频任务轮询失败 HTTP 401: ", "HTTP-401", true},
      {{ProviderReply::html_page(200)}, "视频任务轮询返回空内容或非JSON内容", "", true},
      {{ProviderReply::json(ojson::array({1}))}, "视频任务轮询返回格式不正确：[1]", "", true},
      {{VideoRelayFake::status("t", "queued"), VideoRelayFake::status("t", "Failed")}, "视频任务处理失败：t，", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // The earlier cases leave their records on purpose. Without this the count at the end of the
    // loop would include them.
    for (const auto& record : list_pending_videos()) remove_pending_video(record);
    relay.accept("t");
    relay.script_task("t", c.polls);
    const TaskOutcome o = run();
    const auto* submitted = o.as<SubmittedTaskError>();
    ASSERT_NE(submitted, nullptr) << o.text();
    EXPECT_EQ(submitted->task_id, "t");
    // The outer failure is the SubmittedTaskError that carries the task id; the reason for it is
    // the failure it was raised from, hence cause_text() and not text().
    EXPECT_TRUE(o.cause_text().starts_with(c.cause)) << o.cause_text();
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(o.failure), c.code);
    }
    EXPECT_EQ(list_pending_videos().size(), c.record_kept ? 1u : 0u);
  }
}

TEST_F(VideoClientTest, PollingEndsAfterAnHourOfOverloadAndIgnoresStop) {
  relay.accept("t");
  // This single scripted reply has to answer all 451 polls, so the relay must go on serving it
  // once the script is used up.
  relay.script_task("t", {ProviderReply::html_page(503)});
  clock.on_pause = [&](std::size_t n) {
    if (n == 3) stop->set();  // paid: Stop does not cut polling
  };
  const TaskOutcome o = run();
  ASSERT_NE(o.as<SubmittedTaskError>(), nullptr) << o.text();
  EXPECT_EQ(o.cause_text(), "视频任务轮询超过60分钟：t");
  EXPECT_EQ(error_code(o.failure), "E-POLL-TIMEOUT");
  // 450 waits of 8 s reach exactly 3600 s, which still polls once more.
  EXPECT_EQ(gets(VideoRelayFake::task_path("t")).size(), 451u);
  EXPECT_EQ(lines_with("轮询暂时不可用 HTTP 503").size(), 451u);
  // Giving up on polling does not mean that the task failed: the record stays, and the video can
  // still be fetched later.
  EXPECT_EQ(list_pending_videos().size(), 1u);
}

// ---- Download ----------------------------------------------------------------

TEST_F(VideoClientTest, DownloadSourceAndKeyByModelAndReply) {
  struct Case {
    std::string model;
    bool result_address;  // the finished reply names an address elsewhere
    bool from_content;    // fetched from "<task>/content"
  };
  // Both sources are served in each case, so a wrong choice would still save the right bytes. Only
  // the request counts below reveal which address was used.
  const std::vector<Case> cases = {
      {kYmanModel, true, true},     // this relay's videos are always fetched as content, with the key
      {"sora-2", true, false},      // the named address, without the key
      {"sora-2", false, true},      // nothing named: content, with the key
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + (c.result_address ? " with address" : " without address"));
    // A fresh id per case gives each its own poll, content and file paths, so the counts of one
    // case cannot include another's requests.
    const std::string id = "t" + std::to_string(++n);
    const std::string elsewhere = relay.serve_elsewhere("/files/" + id + ".mp4", {VideoRelayFake::video(kTaskVideoBytes)});
    const std::string base = c.model == kYmanModel ? "/yman/v1/videos" : testing::VIDEO_RELAY_PATH;
    relay.relay().script(base, {ProviderReply::json({{"id", id}})});
    relay.relay().set_standing(base + "/" + id, VideoRelayFake::done(id, c.result_address ? elsewhere : ""));
    relay.relay().set_standing(base + "/" + id + "/content", VideoRelayFake::video(kTaskVideoBytes));
    const TaskOutcome o = run(ojson{{"model", c.model}});
    ASSERT_TRUE(o.written) << o.text();
    const auto content = relay.requests(base + "/" + id + "/content");
    const auto files = relay.elsewhere_requests("/files/" + id + ".mp4");
    ASSERT_EQ(content.size(), c.from_content ? 1u : 0u);
    // Exactly one source is asked, once: the client neither tries both nor falls back from one to
    // the other.
    ASSERT_EQ(files.size(), c.from_content ? 0u : 1u);
    if (c.from_content) {
      EXPECT_EQ(content[0].header("Authorization").value_or(""),
                std::string("Bearer ") + (c.model == kYmanModel ? kYmanKey : kDefaultKey));
    } else {
      // The named address lies on another origin, and the key is meant for the relay alone.
      EXPECT_FALSE(files[0].header("Authorization"));
    }
    fs::remove(*o.written);
  }
}

TEST_F(VideoClientTest, RedirectToAnotherOriginNeverCarriesTheKey) {
  const std::string moved = relay.serve_elsewhere("/cdn/v.mp4", {VideoRelayFake::video(kTaskVideoBytes)});
  relay.relay().script("/yman/v1/videos", {ProviderReply::json({{"task_id", "y1"}})});
  relay.relay().set_standing("/yman/v1/videos/y1", VideoRelayFake::done("y1"));
  // The content request goes out with the key, as in the test above, and the redirect leads to
  // another origin. The header has to be dropped on that hop although the client is still serving
  // the same download.
  relay.relay().set_standing("/yman/v1/videos/y1/content", VideoRelayFake::redirect(moved));
  const TaskOutcome o = run(ojson{{"model", kYmanModel}});
  ASSERT_TRUE(o.written) << o.text();
  EXPECT_EQ(testing::read_file(*o.written), kTaskVideoBytes);
  const auto fetched = relay.elsewhere_requests("/cdn/v.mp4");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].header("Authorization"));
}

TEST_F(VideoClientTest, JsonPointerIsFollowedWithoutHeaders) {
  const std::string file = relay.serve_elsewhere("/real.mp4", {VideoRelayFake::video(kTaskVideoBytes)});
  relay.accept("t");
  relay.script_task("t", {VideoRelayFake::done("t")});
  // The content address answers with JSON that names the file under "download_url" instead of
  // sending the video. The client has to fetch the named file and must not save the JSON as the
  // result.
  relay.script_content("t", {VideoRelayFake::pointer(file, "download_url")});
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  EXPECT_EQ(testing::read_file(*o.written), kTaskVideoBytes);
  ASSERT_EQ(relay.elsewhere_requests("/real.mp4").size(), 1u);
  EXPECT_FALSE(relay.elsewhere_requests("/real.mp4")[0].header("Authorization"));
}

// Calls the download function directly, without a task, so there are no retries and each refusal
// comes back at once with its own text.
TEST_F(VideoClientTest, RefusedAddressesOfTheStreamedDownload) {
  const fs::path file = out / "直接.mp4";
  const std::string self = relay.relay().url("/self.json");
  // A document that points to its own address. It is refused as not being a video, not followed
  // until the jump limit is reached.
  relay.serve("/self.json", {VideoRelayFake::pointer(self)});
  // A chain of pointers: three are followed, a fourth is refused.
  const std::string end = relay.serve_elsewhere("/p3.mp4", {VideoRelayFake::video(kTaskVideoBytes)});
  const std::string p2 = relay.serve_elsewhere("/p2.json", {VideoRelayFake::pointer(end)});
  const std::string p1 = relay.serve_elsewhere("/p1.json", {VideoRelayFake::pointer(p2)});
  // p0 leads to p1, p1 to p2 and p2 to the file, which makes three jumps and is the longest chain
  // allowed.
  const std::string p0 = relay.serve("/p0.json", {VideoRelayFake::pointer(p1)});
  const std::string deep = relay.serve_elsewhere("/d3.json", {VideoRelayFake::pointer(relay.elsewhere_url("/d4.mp4"))});
  const std::string d2 = relay.serve_elsewhere("/d2.json", {VideoRelayFake::pointer(deep)});
  const std::string d1 = relay.serve_elsewhere("/d1.json", {VideoRelayFake::pointer(d2)});
  // One jump more: d0, d1 and d2 use up the three, so the pointer in d3 is the fourth and is not
  // followed.
  const std::string d0 = relay.serve("/d0.json", {VideoRelayFake::pointer(d1)});
  // A real video waits at the end of the longer chain, so only the jump limit can make that case
  // fail.
  relay.serve_elsewhere("/d4.mp4", {VideoRelayFake::video(kTaskVideoBytes)});
  // An address of spaces alone counts as none, so the reply is reported as holding no video.
  const std::string empty_pointer = relay.serve("/none.json", {VideoRelayFake::pointer("   ")});

  struct Case {
    std::string url;
    std::string failure;  // "" for success
  };
  const std::vector<Case> cases = {
      {self, "视频下载接口未返回视频内容：{\"url\": \"" + self + "\"}"},
      {empty_pointer, "视频下载接口未返回视频内容："},
      {"file:///etc/passwd", "视频结果地址无效（只接受http或https地址）：file:///etc/passwd"},
      {"ftp://127.0.0.1/v.mp4", "视频结果地址无效"},
      {p0, ""},
      {d0, "视频下载地址连续跳转超过3次，已停止跟随："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TaskOutcome o;
    try {
      o.written = download_video_stream(c.url, file);
    } catch (...) {
      o.failure = std::current_exception();
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(o.written) << o.text();
      EXPECT_EQ(testing::read_file(*o.written), kTaskVideoBytes);
      fs::remove(*o.written);
    } else {
      EXPECT_TRUE(o.text().starts_with(c.failure)) << o.text();
      EXPECT_FALSE(fs::exists(file));
    }
  }
  // Refused before the request, not after it: the address past the limit was never contacted.
  EXPECT_TRUE(relay.elsewhere_requests("/d4.mp4").empty());
}

TEST_F(VideoClientTest, BrokenBodiesAreFetchedAgainNeverGeneratedAgain) {
  struct Case {
    ProviderReply first;
    std::string what;
  };
  const std::vector<Case> cases = {
      {VideoRelayFake::with_fault(VideoRelayFake::video(kTaskVideoBytes), ProviderFault::reset_inside_body), "reset"},
      {VideoRelayFake::with_fault(VideoRelayFake::video(kTaskVideoBytes), ProviderFault::close_inside_body), "truncated"},
      {ProviderReply::html_page(502), "gateway page"},
      {VideoRelayFake::pointer(relay.relay().url("/v1/videos/t/content")), "pointer to itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock keeps the pauses of all cases, so each case compares only those added since this
    // point.
    const std::size_t pauses_before = clock.pauses().size();
    relay.accept("t");
    relay.script_task("t", {VideoRelayFake::done("t")});
    relay.script_content("t", {c.first, VideoRelayFake::slow(VideoRelayFake::video(kTaskVideoBytes),
                                                             std::chrono::milliseconds(50))});
    const TaskOutcome o = run();
    ASSERT_TRUE(o.written) << o.text();
    EXPECT_EQ(testing::read_file(*o.written), kTaskVideoBytes);
    const auto pauses = clock.pauses();
    // One failed try costs a single wait of 6 s, and each new task starts its waits from 6 s
    // again.
    EXPECT_EQ(std::vector<double>(pauses.begin() + static_cast<long>(pauses_before), pauses.end()),
              std::vector<double>{6});
    fs::remove(*o.written);
  }
  // One line per case: it appears with a task's first failed download, and the try that follows
  // succeeds.
  EXPECT_EQ(lines_with("视频已完成，后台持续尝试下载原结果，不重新生成。").size(), cases.size());
}

TEST_F(VideoClientTest, EmptyBodyLeavesAnEmptyPartThatTheNextTryOverwrites) {
  relay.accept("t");
  relay.script_task("t", {VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(""), VideoRelayFake::video(kTaskVideoBytes)});
  const fs::path part = target().string() + ".part";
  std::optional<std::uintmax_t> part_size;
  // Looks at the partial file between the two tries, the only time it can be seen. A size that
  // cannot be read resets the value, so a missing file is told apart from an empty one.
  clock.on_pause = [&](std::size_t) {
    std::error_code ec;
    part_size = fs::file_size(part, ec);
    if (ec) part_size.reset();
  };
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  ASSERT_TRUE(part_size);
  EXPECT_EQ(*part_size, 0u);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(testing::read_file(target()), kTaskVideoBytes);
}

TEST_F(VideoClientTest, RetriesBackOffAndGiveUpAfterHalfAnHourKeepingTheRecord) {
  relay.accept("t");
  relay.script_task("t", {VideoRelayFake::done("t")});
  // Answers every try with a 503, so only the time limit can end the download.
  relay.script_content("t", {ProviderReply::html_page(503)});
  const TaskOutcome o = run();
  const auto* submitted = o.as<SubmittedTaskError>();
  ASSERT_NE(submitted, nullptr) << o.text();
  EXPECT_EQ(submitted->task_id, "t");
  EXPECT_NE(o.text().find("task_id=t"), std::string::npos);
  EXPECT_EQ(error_code(o.failure), "E-DOWNLOAD");
  const auto pauses = clock.pauses();
  ASSERT_GE(pauses.size(), 7u);
  EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 6), (std::vector<double>{6, 12, 24, 48, 60, 60}));
  double waited = 0;
  for (double p : pauses) waited += p;
  // After 6, 12, 24 and 48 s, 90 s have passed. Waits of 60 s then fit 28 times, up to 1770 s, and
  // a last one of 30 s ends exactly at 1800: 33 waits in all.
  EXPECT_EQ(waited, 1800);  // the last wait is cut to end at the deadline
  const std::size_t failures = gets(VideoRelayFake::content_path("t")).size();
  // One try comes before the first wait and one follows each wait, the last at the deadline
  // itself, so 33 waits mean 34 failed tries.
  EXPECT_EQ(failures, pauses.size() + 1);
  // The line is not repeated for each failure. With integer division, 34 failures give 1 + 3 = 4
  // lines.
  EXPECT_EQ(lines_with("视频已完成，后台持续尝试下载原结果，不重新生成。").size(), 1 + failures / 10);
  ASSERT_EQ(list_pending_videos().size(), 1u);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(VideoClientTest, StopDuringRetriesEndsAndResumeFetchesWithoutPosting) {
  relay.accept("t");
  relay.script_task("t", {VideoRelayFake::status("t", "processing", 10), VideoRelayFake::done("t")});
  relay.script_content("t", {ProviderReply::html_page(502)});
  clock.on_pause = [&](std::size_t n) {
    // Pause 1 is the wait after the "processing" poll and pause 2 the first download wait. Stop
    // has no effect while the task is polled, but it does end the retries, since the record lets
    // the video be fetched later.
    if (n == 3) stop->set();  // the second download wait
  };
  const TaskOutcome o = run(ojson{{"model", "sora-2"}}, "job-7");
  ASSERT_NE(o.as<SubmittedTaskError>(), nullptr) << o.text();
  EXPECT_NE(o.text().find("下载已停止"), std::string::npos);
  EXPECT_EQ(clock.pauses(), (std::vector<double>{6, 6, 12}));

  const std::optional<PendingVideo> record = find_pending_video("job-7");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->task_id, "t");
  EXPECT_EQ(record->model, "sora-2");
  EXPECT_EQ(record->poll_url, relay.video_url() + "/t");
  EXPECT_EQ(record->output_path, target().string());
  const std::string stored = testing::read_file(record->file);
  // The record holds an address but none of the three keys, so a resume has to take the key from
  // the current service settings, as the last check of this test shows.
  for (const char* key : {kDefaultKey, kTaskKeikKey, kYmanKey}) EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_FALSE(find_pending_video("other-job"));
  // An empty key finds nothing, so a caller without one cannot be handed another task's record.
  EXPECT_FALSE(find_pending_video(""));

  // Later, in another run: the same task is fetched by GET alone.
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  // Needs a fresh stop event, because the fixture's own was set during the retries above.
  const fs::path written = resume_pending_video(*record, target(), log.callback(), std::make_shared<platform::StopEvent>());
  EXPECT_EQ(written, target());
  EXPECT_EQ(testing::read_file(target()), kTaskVideoBytes);
  EXPECT_EQ(relay.post_count(), 1u);
  EXPECT_FALSE(find_pending_video("job-7"));
  EXPECT_EQ(gets(VideoRelayFake::task_path("t")).back().header("Authorization").value_or(""),
            std::string("Bearer ") + kDefaultKey);
}

TEST_F(VideoClientTest, PendingRecordIsWrittenBeforeTheFirstPoll) {
  relay.accept("t");
  std::vector<PendingVideo> seen;
  // The first poll is cut off without an answer, so at the first pause the relay has given nothing
  // beyond the create's reply. A record seen there can only have been written from that reply.
  relay.script_task("t", {ProviderReply::failing(ProviderFault::reset_after_request), VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  clock.on_pause = [&](std::size_t n) {
    if (n == 1) seen = list_pending_videos();
  };
  const TaskOutcome o = run(ojson{{"model", "sora-2"}}, "job-1");
  ASSERT_TRUE(o.written) << o.text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].task_key, "job-1");
  // The name is a 32-character id followed by ".json", 5 characters.
  EXPECT_EQ(seen[0].file.filename().string().size(), 32u + 5u);
  EXPECT_TRUE(list_pending_videos().empty());
}

// The caller hears of the saved video while the task is still on the
// pending record: a kill at any moment leaves the video on one record or the
// other. A hook that fails costs neither the video nor the record's removal.
TEST_F(VideoClientTest, TheSavedVideoIsToldBeforeItsPendingRecordGoes) {
  for (const bool hook_fails : {false, true}) {
    SCOPED_TRACE(hook_fails);
    const std::string id = hook_fails ? "t2" : "t1";
    relay.accept(id);
    relay.script_task(id, {VideoRelayFake::done(id)});
    relay.script_content(id, {VideoRelayFake::video(kTaskVideoBytes)});
    std::vector<fs::path> told;
    std::size_t pending_then = 0;
    // Runs inside the client's call, once the file stands under its final name. The count taken
    // here must be 1, since the pending record may go only after the caller has had its chance to
    // note the video.
    const VideoSaved on_saved = [&](const fs::path& written) {
      told.push_back(written);
      pending_then = list_pending_videos().size();
      EXPECT_EQ(testing::read_file(written), kTaskVideoBytes);
      // A failing hook must not pass for a failed task: the call below still returns the path, the
      // record still goes and a single diagnostic line tells of it.
      if (hook_fails) throw Error("磁盘已满");
    };
    // This call does not go through run(), so it has to be added to the bound that TearDown
    // checks.
    ++calls;
    const fs::path written = create_poll_download_video(ojson{{"model", "sora-2"}}, out / (id + ".mp4"),
                                                        log.callback(), stop, "job-" + id, on_saved);
    EXPECT_EQ(told, (std::vector<fs::path>{written}));
    EXPECT_EQ(pending_then, 1u);
    EXPECT_TRUE(list_pending_videos().empty());
    EXPECT_EQ(lines_with("诊断：已保存视频的记录写入失败").size(), hook_fails ? 1u : 0u);
  }

  // A video fetched from its pending record is told the same way.
  const PendingVideo record =
      write_pending_video("t3", "sora-2", relay.video_url() + "/t3", (out / "t3.mp4").string(), "job-t3");
  relay.script_task("t3", {VideoRelayFake::done("t3")});
  relay.script_content("t3", {VideoRelayFake::video(kTaskVideoBytes)});
  std::size_t pending_then = 0;
  const fs::path written = resume_pending_video(record, out / "t3.mp4", log.callback(), stop,
                                                [&](const fs::path&) { pending_then = list_pending_videos().size(); });
  EXPECT_EQ(written, out / "t3.mp4");
  EXPECT_EQ(pending_then, 1u);
  EXPECT_TRUE(list_pending_videos().empty());
}

TEST_F(VideoClientTest, ResumeRefusesAStoredAddressOfAForeignHost) {
  // The stored address lies on a host that is not among the current video routes. Polling it would
  // carry the service key there, so the resume has to refuse before any request.
  PendingVideo record = write_pending_video("t", "sora-2", "https://relay.evil.example/v1/videos/t",
                                            target().string(), "job-9");
  TaskOutcome o;
  try {
    o.written = resume_pending_video(record, target(), log.callback(), stop);
  } catch (...) {
    o.failure = std::current_exception();
  }
  ASSERT_NE(o.as<SubmittedTaskError>(), nullptr) << o.text();
  EXPECT_NE(o.text().find("不属于当前视频线路"), std::string::npos);
  EXPECT_EQ(relay.relay().get_count() + relay.post_count(), 0u);
  // The refusal keeps the record: the task may still exist, and its stored address could match
  // again under other settings.
  EXPECT_TRUE(find_pending_video("job-9"));
}

// The task's lines reach the log as written: its id, whatever provider name
// it holds, and the path it saved to, under a route named like a provider.
TEST_F(VideoClientTest, TaskLinesAreShownAsWritten) {
  const testing::RouteNamed route("Gemini", "OpenAI");
  const std::string id = "openai-gemini-task.v2";
  relay.accept(id);
  relay.script_task(id, {VideoRelayFake::status(id, "processing"), VideoRelayFake::done(id)});
  relay.script_content(id, {VideoRelayFake::video(kTaskVideoBytes)});
  // Takes the target name while the task runs, so that the line about saving under another name is
  // logged as well and can be checked below.
  clock.on_pause = [&](std::size_t) { testing::write_file(target(), "someone else's"); };
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  // The shown lines must equal the logged ones, so no name inside an id or a path is replaced on
  // the way to the user.
  EXPECT_EQ(log.shown(), log.lines());
  EXPECT_EQ(lines_with("任务已创建：").back(), "任务已创建：" + id + "，开始异步轮询。");
  EXPECT_EQ(lines_with("任务状态：").front(), "任务状态：" + id + " \u00B7 processing \u00B7 -");
  EXPECT_EQ(lines_with("视频文件名已被占用").back(), "视频文件名已被占用，已另存为：" + o.written->string());
}

TEST_F(VideoClientTest, ATakenNameMovesToTheNextFreeOne) {
  relay.accept("t");
  relay.script_task("t", {VideoRelayFake::status("t", "processing"), VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  // Another writer takes the name while the task runs.
  clock.on_pause = [&](std::size_t) { testing::write_file(target(), "someone else's"); };
  const TaskOutcome o = run();
  ASSERT_TRUE(o.written) << o.text();
  EXPECT_EQ(*o.written, out / "商品一-video_2.mp4");
  // The other writer's file keeps its contents; the video moves to the "_2" name instead.
  EXPECT_EQ(testing::read_file(target()), "someone else's");
  EXPECT_EQ(testing::read_file(*o.written), kTaskVideoBytes);
  EXPECT_EQ(lines_with("视频文件名已被占用").size(), 1u);
}

TEST_F(VideoClientTest, HistoryRecordFollowsTheTask) {
  relay.accept("t");
  relay.script_task("t", {VideoRelayFake::done("t")});
  relay.script_content("t", {VideoRelayFake::video(kTaskVideoBytes)});
  const TaskOutcome o = run(ojson{{"model", "sora-2"}, {"resolution", "720p"}});
  ASSERT_TRUE(o.written) << o.text();
  auto db = task_history::db();
  auto select = db->prepare("SELECT payload FROM tasks");
  ASSERT_TRUE(select.step());
  const ojson payload = ojson::parse(select.text(0));
  // value() with an empty default makes a missing field fail its comparison instead of throwing,
  // so the remaining fields are still checked.
  EXPECT_EQ(payload.value("entry", ""), "视频生成");
  EXPECT_EQ(payload.value("model", ""), "sora-2");
  EXPECT_EQ(payload.value("level", ""), "720p");
  EXPECT_EQ(payload.value("file_name", ""), "商品一-video.mp4");
  EXPECT_EQ(payload.value("service_task_id", ""), "t");
  // Advanced past the opening state; the store's public wording keeps no text
  // naming a task id, so "已取得任务ID" is stored blank.
  EXPECT_NE(payload.value("submission", "准备请求"), "准备请求") << payload.dump();
  EXPECT_EQ(payload.value("generation", ""), "完成");
  EXPECT_EQ(payload.value("download", ""), "已保存");
  EXPECT_FALSE(payload.value("submitted_at", "").empty());
  // There is no second row: the stages of the task update one history record and do not add a new
  // one each.
  EXPECT_FALSE(select.step());
}

}  // namespace
}  // namespace kestrune
