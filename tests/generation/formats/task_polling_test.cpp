// Following an asynchronous relay task by GET only: the states a task walks
// through, the replies that are waited out and those that end the poll, the
// fetch of the finished image with its growing pauses, the stop and the
// deadline that leave the task as a pending result, the query address, and
// what the task history and the recovery journal learn on the way. No path
// sends the creation request again.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/failure_is.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/reply_nesting.h"
#include "generation/formats/reply_test_support.h"
#include "net/session.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"

namespace kestrune {
namespace {

using testing::failure_of;
using testing::ProviderFake;
using testing::ProviderFault;
using testing::ProviderReply;
using testing::TINY_PNG_BASE64;

// Checks how poll_async_task follows a relay task to its image, its failure or a pending result.
// PollSetup adds a history record, a list of its writes and a checkpoint log to the shared call; a
// test then gives the fake a list of task states, polls, and reads back pauses, queries, log lines
// and records. Time comes from the hand-moved clock, so pauses are compared as exact numbers.
// Tests that poll repeatedly on one set-up call reset_submission() in between, and compare running
// totals with their value before the case.
constexpr const char* kRoot = "/v1/images/generations";

// Holds a task id and no image, so a poll that starts from it has to query the task.
ojson created(const std::string& task_id) { return ojson{{"task_id", task_id}, {"status", "queued"}}; }

// The history listener is process-wide state that points at this object, so two of these must not
// be alive at the same time: the second would replace the first one's listener.
struct PollSetup : testing::ReplyCallSetup {
  testing::CheckpointLog checkpoints;
  std::string history_id;
  std::mutex history_mutex;
  std::vector<std::string> generations;  // the history's generation field after each write

  // The old listener is removed before begin() and the new one installed after it, so
  // `generations` starts with the first write that follows the creation of the record.
  explicit PollSetup(const std::string& protocol = "ruruzode_async", long long timeout = 180)
      : ReplyCallSetup(protocol, timeout) {
    task_history::set_history_write_listener(nullptr);
    task_history::set_client_version_source(nullptr);
    history_id = task_history::begin();
    task_history::set_history_write_listener([this] {
      // Reads the whole record back on each write, outside the lock; the mutex guards the list
      // alone. value() needs an object, so the record must exist by the time the listener runs.
      const ojson payload = history();
      std::lock_guard<std::mutex> lock(history_mutex);
      generations.push_back(payload.value("generation", std::string("<none>")));
    });
    // The hook stays in place across reset_submission(), so `checkpoints` keeps growing over the
    // cases of a test unless the test clears it.
    client->request_context().checkpoint = checkpoints.hook();
  }
  // The listener captured `this`. It is removed here, before the members are destroyed, because a
  // later history write would otherwise reach a dead object.
  ~PollSetup() {
    task_history::set_history_write_listener(nullptr);
    task_history::restore_current("");
  }

  // Reads the stored row and not a copy in memory, so the tests see what was really written. A
  // missing row gives a null value.
  ojson history() {
    auto db = task_history::db();
    auto select = db->prepare("SELECT payload FROM tasks WHERE id=?");
    select.bind(1, history_id);
    return select.step() ? ojson::parse(select.text(0)) : ojson();
  }

  // `context` is the wording that opens the log lines and failure texts, which is why the expected
  // strings start with 图生图 unless a test passes another one. The headers are the call's own, with
  // the route's key.
  std::string poll(const ojson& payload, const std::string& create_url, const std::string& context = "图生图",
                   const std::string& poll_root = {}) {
    return poll_async_task(*call, payload, create_url, context, call->headers, poll_root);
  }
  std::exception_ptr poll_failure(const ojson& payload, const std::string& create_url,
                                  const std::string& context = "图生图") {
    return failure_of([&] { poll(payload, create_url, context); });
  }

  // rfind with position 0 tests the start of the line only, so a line that merely contains the
  // prefix further on is not counted.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  // Counts the GETs under kRoot. A test that moves the query root has to ask the fake for the
  // other path itself.
  std::size_t queries(const std::string& task_id) const {
    return fake.get_count(ProviderFake::task_path(kRoot, task_id));
  }
};

// The pending result a failure is, or a test failure when it is another.
const CompletedResultPending* pending_of(const std::exception_ptr& failure) {
  // The result points into the exception that `failure` holds, so the caller must keep its
  // exception_ptr for as long as it reads the fields. ADD_FAILURE does not leave the function; on
  // another kind of failure null comes back, and callers test for it before use.
  const CompletedResultPending* pending = nullptr;
  visit_failure(failure,
                [&](const FailureView& view) { pending = dynamic_cast<const CompletedResultPending*>(view.error); });
  if (!pending) ADD_FAILURE() << "not a pending result: " << failure_text(failure);
  return pending;
}

TEST(TaskPolling, ATaskWalksFromQueuedToItsImage) {
  PollSetup t;
  const std::string link = t.fake.serve_result("/files/result.png");
  // The first two replies carry no usable status, one being an array and the other having a null
  // status: both count as "unknown" and as still running. The repeated 30% and the capitalised
  // "Processing" check that lines are written on change and in lower case.
  t.fake.relay_task(
      "", kRoot, "task-1",
      {ProviderReply::json(ojson::array()), ProviderReply::json({{"status", nullptr}, {"progress", ""}}),
       ProviderReply::task_status("task-1", "queued"), ProviderReply::task_status("task-1", "processing", "30%"),
       ProviderReply::task_status("task-1", "processing", "30%"),
       ProviderReply::task_status("task-1", "Processing", "60%"), ProviderReply::task_done_url("task-1", link)});

  EXPECT_EQ(t.poll(created("task-1"), t.fake.edit_url()), testing::tiny_png_bytes());

  // Seven replies with a pause between each two give six pauses; none follows the finished state.
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{3, 3, 3, 3, 3, 3}));
  // Seven replies give five lines, because a line appears when the status or the progress changes.
  // The two unknown replies share one, as do the two at 30%. Missing and empty progress both show
  // as "-".
  EXPECT_EQ(t.lines_starting("图生图异步任务状态："),
            (std::vector<std::string>{"图生图异步任务状态：task_id=task-1，status=unknown，progress=-",
                                      "图生图异步任务状态：task_id=task-1，status=queued，progress=-",
                                      "图生图异步任务状态：task_id=task-1，status=processing，progress=30%",
                                      "图生图异步任务状态：task_id=task-1，status=processing，progress=60%",
                                      "图生图异步任务状态：task_id=task-1，status=succeeded，progress=100%"}));
  EXPECT_TRUE(testing::has_line(t.log.lines(), "任务已接收，正在等待结果。"));

  // The history follows each change of status once, after the task id.
  EXPECT_EQ(t.generations,
            (std::vector<std::string>{"生成中", "等待结果", "queued", "processing", "succeeded", "已生成"}));
  const ojson history = t.history();
  EXPECT_EQ(history.value("service_task_id", ""), "task-1");
  ImageRequestContext& context = t.client->request_context();
  EXPECT_EQ(context.task_id, "task-1");
  EXPECT_EQ(context.history_status, "succeeded");

  // One "result" checkpoint under the query root with the creation reply.
  ASSERT_EQ(t.checkpoints.phases(), (std::vector<std::string>{"result"}));
  // The poll was given the edits address, yet the journal gets the generations root, which is
  // where a later retrieval has to ask.
  EXPECT_EQ(t.checkpoints.calls[0].second.value("create_url", ""), t.fake.url(kRoot));
  EXPECT_EQ(t.checkpoints.calls[0].second["payload"], created("task-1"));

  const auto queries = t.fake.received(ProviderFake::task_path(kRoot, "task-1"));
  ASSERT_EQ(queries.size(), 7u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.header("Authorization"), "Bearer sk-route");
  }
  // The image is fetched a single time, and nothing is posted on the whole way from queued to
  // done.
  EXPECT_EQ(t.fake.get_count("/files/result.png"), 1u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(TaskPolling, ATaskCreatedByTheOneSubmissionIsFollowedByGetOnly) {
  PollSetup t;
  t.fake.relay_task(testing::PROVIDER_EDITS_PATH, kRoot, "created-1",
                    {ProviderReply::task_status("created-1", "processing"), ProviderReply::task_done_b64("created-1")});
  net::Request request;
  request.url = t.fake.edit_url();
  request.json(ojson{{"model", "gpt-image-2"}, {"prompt", t.prompt}, {"async", true}});
  // This goes through the client's real submission, which stores the task id in the request
  // context. The other tests hand the poll a ready-made creation reply and so expect no POST at
  // all.
  const ProviderResponse created_reply = t.client->post_stable(std::move(request));
  ASSERT_EQ(t.client->request_context().task_id, "created-1");

  EXPECT_EQ(t.poll(created_reply.json(), t.fake.edit_url()), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.post_count(), 1u) << "the creation only";
  // One query finds the task processing, the next finds it done.
  EXPECT_EQ(t.queries("created-1"), 2u);
  // A second creation of the same task would be refused by the one-submission rule.
  EXPECT_TRUE(t.client->submission_terminal());
}

// The three meanings are told apart by what the poll does: success returns without a pause,
// failure ends after one query, and a running state costs one pause of 3 s before the next query.
TEST(TaskPolling, StatusesCountByTheirTrimmedLowerCaseForm) {
  PollSetup t;
  enum Meaning { success, failure, running };
  struct Case {
    std::string status;
    Meaning meaning;
  };
  const std::vector<Case> cases = {
      {"completed", success},       {" Succeeded ", success}, {"SUCCESS", success},    {"failed", failure},
      {"Error", failure},           {"cancelled", failure},   {"canceled", failure},   {"rejected", failure},
      {" content_filter", failure}, {"queued", running},      {"processing", running}, {"", running},
      {"in_progress", running},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("status '" + c.status + "'");
    // A new id for each case keeps its query count separate, since the fake and its counters live
    // through the whole loop.
    const std::string id = "s" + std::to_string(++n);
    t.client->reset_submission();
    // The clock keeps the pauses of earlier cases, so the checks below compare with this starting
    // count.
    const std::size_t pauses_before = t.clock.pauses().size();
    if (c.meaning == success) {
      t.fake.relay_task("", kRoot, id, {ProviderReply::task_done_b64(id, c.status)});
      EXPECT_EQ(t.poll(created(id), t.fake.edit_url()), testing::tiny_png_bytes());
      EXPECT_EQ(t.clock.pauses().size(), pauses_before);
    } else if (c.meaning == failure) {
      t.fake.relay_task("", kRoot, id, {ProviderReply::task_failed(id, c.status, "上游失败")});
      const std::exception_ptr f = t.poll_failure(created(id), t.fake.edit_url());
      // The failure quotes the reply as it came. For " content_filter" the leading space therefore
      // stays in the text, although the status was trimmed to be understood.
      EXPECT_EQ(failure_text(f), "图生图异步任务失败，task_id=" + id + ": {\"task_id\": \"" + id +
                                     "\", \"status\": \"" + c.status + "\", \"error\": {\"message\": \"上游失败\"}}");
      EXPECT_EQ(t.queries(id), 1u) << "a failed task is not queried again";
    } else {
      t.fake.relay_task("", kRoot, id, {ProviderReply::task_status(id, c.status), ProviderReply::task_done_b64(id)});
      EXPECT_EQ(t.poll(created(id), t.fake.edit_url()), testing::tiny_png_bytes());
      ASSERT_EQ(t.clock.pauses().size(), pauses_before + 1);
      EXPECT_EQ(t.clock.pauses().back(), 3);
    }
  }
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(TaskPolling, BusyAndUnavailableQueriesAreWaitedOut) {
  PollSetup t;
  // Six replies that refuse for the moment, three 429, two 503 and one 500, stand before the
  // finished one. The 503 replies are HTML pages, so the wait has to be decided by the HTTP status
  // and not by reading the body.
  std::vector<ProviderReply> states = ProviderReply::burst(ProviderReply::error(429, "rate limited"), 3);
  for (ProviderReply& r : ProviderReply::burst(ProviderReply::html_page(503), 2)) states.push_back(r);
  states.push_back(ProviderReply::status_only(500));
  states.push_back(ProviderReply::task_done_b64("busy"));
  t.fake.relay_task("", kRoot, "busy", states);

  EXPECT_EQ(t.poll(created("busy"), t.fake.edit_url()), testing::tiny_png_bytes());
  // The pause stays at 5 s however many refusals follow each other; it does not grow as the pauses
  // after failed fetches do.
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{5, 5, 5, 5, 5, 5}));
  // Each wait is logged; the run log shows its error code only.
  const std::string busy = "错误代码：HTTP-429";
  const std::string down = "错误代码：HTTP-503";
  EXPECT_EQ(t.lines_starting("错误代码："),
            (std::vector<std::string>{busy, busy, busy, down, down, "错误代码：HTTP-500"}));
  EXPECT_EQ(t.queries("busy"), 7u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// Unlike 429, 500 and 503, these statuses will not improve by waiting: the failure carries the
// status, the task id and the provider's body, and comes after a single query.
TEST(TaskPolling, OtherRefusedQueriesFailAtOnce) {
  PollSetup t;
  struct Case {
    std::string id;
    std::optional<ProviderReply> reply;  // none: the fake knows no such task (404)
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"gone", std::nullopt,
       "图生图异步轮询失败 HTTP 404，task_id=gone: "
       "{\"error\":{\"message\":\"Invalid URL (/v1/images/generations/gone)\",\"type\":\"invalid_request_error\"}}",
       "HTTP-404"},
      {"forbidden", ProviderReply::error(403, "无权查询"),
       "图生图异步轮询失败 HTTP 403，task_id=forbidden: "
       "{\"error\":{\"message\":\"无权查询\",\"type\":\"invalid_request_error\"}}",
       "HTTP-403"},
      {"bad", ProviderReply::error(400, "bad id"),
       "图生图异步轮询失败 HTTP 400，task_id=bad: "
       "{\"error\":{\"message\":\"bad id\",\"type\":\"invalid_request_error\"}}",
       "HTTP-400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    t.client->reset_submission();
    // Without a scripted reply the fake does not know the task and answers 404 by itself.
    if (c.reply) t.fake.relay_task("", kRoot, c.id, {*c.reply});
    const std::exception_ptr f = t.poll_failure(created(c.id), t.fake.edit_url());
    EXPECT_EQ(failure_text(f), c.message);
    EXPECT_EQ(error_code(f), c.code);
    EXPECT_EQ(t.queries(c.id), 1u);
  }
  EXPECT_TRUE(t.clock.pauses().empty());
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// A task whose query address lies outside the client's route (a journal may
// name one) can never be queried with the route's key: the refusal ends the
// poll at once instead of being waited out until the deadline.
TEST(TaskPolling, AQueryTheKeyMayNotGoToEndsAtOnce) {
  PollSetup t;
  testing::ProviderFake elsewhere;
  // The task is ready at the other host, so a query that did get through would return the image
  // and the expected failure would be missing.
  elsewhere.relay_task("", kRoot, "far", {ProviderReply::task_done_b64("far")});
  const std::exception_ptr f = t.poll_failure(created("far"), elsewhere.edit_url());
  // Ends the test when the poll returned normally, before the checks below look into the failure.
  ASSERT_TRUE(f);
  EXPECT_TRUE(failure_is<net::CredentialRefused>(f));
  EXPECT_TRUE(t.clock.pauses().empty());
  // The refusal comes before anything is sent: the other host sees no request, not even one
  // without the key.
  EXPECT_EQ(elsewhere.get_count(), 0u);
  EXPECT_EQ(elsewhere.post_count() + t.fake.post_count(), 0u);
}

TEST(TaskPolling, UnreadableRepliesAndBrokenConnectionsAreWaitedOut) {
  PollSetup t;
  t.fake.relay_task("", kRoot, "shaky",
                    {ProviderReply::html_page(200), ProviderReply::failing(ProviderFault::close_after_request),
                     ProviderReply::json({{"status", "processing"}}), ProviderReply::task_done_b64("shaky")});

  EXPECT_EQ(t.poll(created("shaky"), t.fake.edit_url(), "文生图"), testing::tiny_png_bytes());
  // The unreadable page and the closed connection cost 5 s each, the readable "processing" the
  // usual 3 s.
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{5, 5, 3}));
  EXPECT_TRUE(testing::has_line(t.log.lines(), "任务查询返回暂不可读，保留原任务继续查询。"));
  // The prefix stops before the reason, whose wording depends on the network error.
  EXPECT_EQ(t.lines_starting("文生图异步轮询网络波动，保留原 task_id 继续查询：task_id=shaky，原因=").size(), 1u);
  EXPECT_EQ(t.queries("shaky"), 4u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(TaskPolling, AFailingFetchIsRetriedAfterGrowingPauses) {
  PollSetup t;
  t.client->set_model_family("midjourney");
  // A plain http result link is refused, never fetched.
  const ProviderReply unfetchable =
      ProviderReply::json({{"status", "succeeded"}, {"data", ojson::array({{{"url", "http://cdn.test/x.png"}}})}});

  // Two failed fetches, then the task's reply carries the image.
  t.fake.relay_task(
      "", kRoot, "mj-1",
      {unfetchable, unfetchable, ProviderReply::task_done_b64("mj-1")});
  EXPECT_EQ(t.poll(created("mj-1"), t.fake.generation_url()), testing::tiny_png_bytes());
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{5, 10}));
  EXPECT_EQ(t.queries("mj-1"), 3u);

  // A fetch that keeps failing: 5, 10, 20, then 30 s; the failure is logged
  // the first time and then at most once in 30 s; the stop during a pause
  // leaves the finished task pending with its address.
  t.client->reset_submission();
  // The one state given is repeated for each further query, so the fetch keeps failing until the
  // stop.
  t.fake.relay_task("", kRoot, "mj-2", {unfetchable});
  // The run log shows the fetch failure by its error code only.
  const std::string fetch_failed = "错误代码：E-RESULT-URL";
  // The first part of this test has already logged and paused, so both totals are taken here and
  // subtracted later.
  const std::size_t logged_before = t.lines_starting(fetch_failed).size();
  const std::size_t pauses_before = t.clock.pauses().size();
  t.clock.on_pause = [&](std::size_t number) {
    // Pauses are numbered over the life of the clock. The first part made two, so the stop comes
    // at number 8, the sixth pause of this task.
    if (number == pauses_before + 6) t.stop = true;
  };
  const std::exception_ptr f = t.poll_failure(created("mj-2"), t.fake.generation_url());
  std::vector<double> pauses = t.clock.pauses();
  pauses.erase(pauses.begin(), pauses.begin() + static_cast<std::ptrdiff_t>(pauses_before));
  EXPECT_EQ(pauses, (std::vector<double>{5, 10, 20, 30, 30, 30}));
  // The failures happen at 0, 5, 15, 35, 65 and 95 s after the first. Those at 5 and 15 s fall
  // within 30 s of the first line and are not logged; the one at 35 s and the later two are.
  EXPECT_EQ(t.lines_starting(fetch_failed).size() - logged_before, 4u) << "after failures 1, 4, 5 and 6";
  if (const CompletedResultPending* pending = pending_of(f)) {
    EXPECT_EQ(pending->message(), "结果下载已由用户停止");
    EXPECT_EQ(pending->task_id, "mj-2");
    EXPECT_EQ(pending->result_url, "http://cdn.test/x.png");
  }
  EXPECT_EQ(error_code(f), "E-DOWNLOAD") << "the pending result is not chained to the fetch failure";
  EXPECT_EQ(t.queries("mj-2"), 6u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// A result link that answers 401 or 400 is a final refusal: no pause, no second query, and the
// failure keeps the HTTP code instead of becoming a pending result.
TEST(TaskPolling, AFetchRefusedWithBadRequestOrNoKeyEndsAtOnce) {
  for (int status : {401, 400}) {
    SCOPED_TRACE(status);
    // A new set-up for each status starts the query and pause counts at zero.
    PollSetup t;
    const std::string link = t.fake.serve_result("/files/locked.png", ProviderReply::error(status, "denied"));
    t.fake.relay_task("", kRoot, "locked", {ProviderReply::task_done_url("locked", link)});
    const std::exception_ptr f = t.poll_failure(created("locked"), t.fake.edit_url());
    EXPECT_EQ(error_code(f), "HTTP-" + std::to_string(status));
    EXPECT_TRUE(t.clock.pauses().empty());
    EXPECT_EQ(t.queries("locked"), 1u);
    EXPECT_EQ(t.fake.post_count(), 0u);
  }
}

// When the download gives up and reports a pending result itself, the poll passes it on with the
// download's own message. Treating it as one more failed fetch would pause and query the task
// again; the single query shows that this does not happen.
TEST(TaskPolling, APendingResultFromTheDownloadPassesUnchanged) {
  PollSetup t;
  t.client->set_timing(t.clock.timing(std::chrono::seconds(20)));  // the download's own deadline
  // Nothing is served at this address, so the download cannot succeed before its 20 s are over.
  const std::string missing = t.fake.url("/files/missing.png");
  t.fake.relay_task("", kRoot, "slow", {ProviderReply::task_done_url("slow", missing)});
  const std::exception_ptr f = t.poll_failure(created("slow"), t.fake.edit_url());
  if (const CompletedResultPending* pending = pending_of(f)) {
    EXPECT_EQ(pending->message(), "结果下载在限定时间内未完成，保留原任务稍后获取，不重新生成");
    EXPECT_EQ(pending->task_id, "slow");
    EXPECT_EQ(pending->result_url, missing);
  }
  EXPECT_EQ(t.queries("slow"), 1u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// The reply is finished and would be the same on the next query, so reading it again cannot help:
// the nesting error leaves the poll at once, without a pause.
TEST(TaskPolling, AFinishedReplyNestedBeyondReadingFailsWithoutRetrying) {
  PollSetup t;
  ojson deep = {{"b64_json", TINY_PNG_BASE64}};
  // Wraps the image in 500 objects. It is really there at the bottom, which separates "too deep to
  // read" from "no image in the reply".
  for (int i = 0; i < 500; ++i) deep = ojson{{"a", std::move(deep)}};
  t.fake.relay_task("", kRoot, "deep", {ProviderReply::json({{"status", "succeeded"}, {"result", deep}})});
  const std::exception_ptr f = t.poll_failure(created("deep"), t.fake.edit_url());
  EXPECT_THROW(std::rethrow_exception(f), ReplyNestingTooDeep);
  EXPECT_TRUE(t.clock.pauses().empty());
  EXPECT_EQ(t.queries("deep"), 1u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// Covers where a finished reply may name its image and which host gets the route's key. The key
// goes with a fetch from the route's own host; a link to the second fake is fetched without an
// Authorization header.
TEST(TaskPolling, ResultLinksAndResultAddresses) {
  PollSetup t;
  ProviderFake second;
  const std::string own = t.fake.serve_result("/files/own.png");
  const std::string foreign = second.serve_result("/files/foreign.png");
  struct Case {
    std::string name;
    ojson reply;
    ProviderFake* host;
    std::string path;
    bool key;
  };
  const std::vector<Case> cases = {
      {"a link on the route's host",
       {{"status", "succeeded"}, {"data", ojson::array({{{"url", own}}})}},
       &t.fake,
       "/files/own.png",
       true},
      {"a link on another host",
       {{"status", "succeeded"}, {"data", ojson::array({{{"url", foreign}}})}},
       &second,
       "/files/foreign.png",
       false},
      {"only a result_url",
       {{"status", "completed"}, {"result_url", " " + own + " "}},
       &t.fake,
       "/files/own.png",
       true},
      {"only result_urls on another host",
       {{"status", "success"}, {"result_urls", {foreign}}},
       &second,
       "/files/foreign.png",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(++n);
    t.client->reset_submission();
    t.fake.relay_task("", kRoot, id, {ProviderReply::json(c.reply)});
    // Two rows fetch /files/own.png, so the earlier count is 0 for the first and 1 for the third;
    // one more request is expected each time.
    const std::size_t before = c.host->received(c.path).size();
    EXPECT_EQ(t.poll(created(id), t.fake.edit_url()), testing::tiny_png_bytes());
    const auto fetched = c.host->received(c.path);
    ASSERT_EQ(fetched.size(), before + 1);
    EXPECT_EQ(fetched.back().header("Authorization"),
              c.key ? std::optional<std::string>("Bearer sk-route") : std::nullopt);
  }

  // A finished task that names no image at all.
  t.client->reset_submission();
  t.fake.relay_task("", kRoot, "empty", {ProviderReply::json({{"status", "completed"}, {"data", {{"note", "完成"}}}})});
  // A finished task without an image is a failure that quotes the reply, and not a reason to keep
  // asking: one query, then the end.
  EXPECT_EQ(
      failure_text(t.poll_failure(created("empty"), t.fake.edit_url())),
      "图生图异步任务已完成但没有 PNG URL，task_id=empty: {\"status\": \"completed\", \"data\": {\"note\": \"完成\"}}");
  EXPECT_EQ(t.queries("empty"), 1u);
  EXPECT_EQ(t.fake.post_count() + second.post_count(), 0u);
}

// The stop keeps the task instead of failing it. In each waiting state the poll ends with a
// pending result that has the task id for a later retrieval, and with an empty result address, as
// no finished reply was seen.
TEST(TaskPolling, TheStopLeavesTheTaskPending) {
  enum class StopBy { run, retrieval };
  struct Case {
    std::string name;
    ProviderReply state;
    // Pauses count from 1. With 2, the order is query, pause, query, pause with the stop: two
    // queries and no third.
    std::size_t stop_at_pause;  // 0: already set before the poll
    std::size_t queries;
    StopBy by = StopBy::run;
  };
  const std::vector<Case> cases = {
      {"set before the first query", ProviderReply::task_status("t", "queued"), 0, 0},
      {"during the pause of a running task", ProviderReply::task_status("t", "processing"), 2, 2},
      {"during the pause after a 429", ProviderReply::error(429, "slow down"), 1, 1},
      {"during the pause after a broken connection", ProviderReply::failing(ProviderFault::close_after_request), 1, 1},
      {"during the pause after an unreadable reply", ProviderReply::html_page(200), 1, 1},
      {"the retrieval stop", ProviderReply::task_status("t", "processing"), 1, 1, StopBy::retrieval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollSetup t;
    std::atomic<bool> retrieval_stop{false};
    // Both flags are watched through one reference, so the same steps serve the run's stop and the
    // retrieval's.
    std::atomic<bool>& stop = c.by == StopBy::run ? t.stop : retrieval_stop;
    if (c.by == StopBy::retrieval) t.client->set_retrieval_stop_event([&] { return retrieval_stop.load(); });
    t.fake.relay_task("", kRoot, "t", {c.state});
    // Set before the poll starts, so even the first query is left out; the task is still reported
    // as pending.
    if (c.stop_at_pause == 0) stop = true;
    t.clock.on_pause = [&](std::size_t number) {
      if (number == c.stop_at_pause) stop = true;
    };
    const std::exception_ptr f = t.poll_failure(created("t"), t.fake.edit_url());
    if (const CompletedResultPending* pending = pending_of(f)) {
      EXPECT_EQ(pending->message(), "图生图异步轮询已由用户停止，task_id=t");
      EXPECT_EQ(pending->task_id, "t");
      EXPECT_EQ(pending->result_url, "");
    }
    EXPECT_EQ(error_code(f), "E-DOWNLOAD");
    // The pause in which the stop came is the last one; the poll does not wait again after
    // noticing it.
    EXPECT_EQ(t.clock.pauses().size(), c.stop_at_pause);
    EXPECT_EQ(t.queries("t"), c.queries);
    EXPECT_EQ(t.fake.post_count(), 0u);
  }

  // A retrieval stop of its own replaces the run's: the run's stop alone does
  // not end the poll.
  PollSetup t;
  // The run's stop is set just below, so the poll can finish only if this event is asked in its
  // place.
  t.client->set_retrieval_stop_event([] { return false; });
  t.stop = true;
  t.fake.relay_task("", kRoot, "t", {ProviderReply::task_status("t", "queued"), ProviderReply::task_done_b64("t")});
  EXPECT_EQ(t.poll(created("t"), t.fake.edit_url()), testing::tiny_png_bytes());
}

TEST(TaskPolling, ATaskNotFinishedByTheDeadlineStaysPending) {
  PollSetup t;
  ImageClientTiming timing = t.clock.timing();
  // Changes the deadline alone; the time still comes from the manual clock, so the 10 s pass by
  // the recorded pauses.
  timing.poll_deadline = std::chrono::seconds(10);
  t.client->set_timing(timing);
  t.fake.relay_task("", kRoot, "late", {ProviderReply::task_status("late", "processing", "10%")});

  const std::exception_ptr f = t.poll_failure(created("late"), t.fake.edit_url(), "文生图");
  if (const CompletedResultPending* pending = pending_of(f)) {
    EXPECT_EQ(pending->message(),
              "文生图异步任务在限定时间内未完成，任务已保留，稍后继续获取结果，不重新提交：task_id=late");
    EXPECT_EQ(pending->task_id, "late");
  }
  EXPECT_EQ(error_code(f), "E-DOWNLOAD");
  // Queries fall at 0, 3, 6 and 9 s. The fourth pause moves the clock to 12 s, past the deadline
  // of 10, so there is no fifth query.
  EXPECT_EQ(t.clock.pauses(), (std::vector<double>{3, 3, 3, 3}));
  EXPECT_EQ(t.queries("late"), 4u);
  // The id stays in the request context, which lets the task be asked for again later without a
  // new submission.
  EXPECT_EQ(t.client->request_context().task_id, "late");
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// The query root depends on protocol, model family, creation address and the caller's root. The
// two relay protocols turn edits into generations, and the tier row even drops the caller's root
// for it; the Midjourney family keeps the creation address. The ROZuza and openai_image rows use
// the caller's root when there is one.
TEST(TaskPolling, TheQueryAddress) {
  PollSetup t;
  struct Case {
    std::string name;
    std::string protocol;
    std::string family;
    std::string create_url;
    std::string poll_root;
    std::string root;        // where the task is queried
    // Differs from `root` in the slashes at its end: "/v1/tasks///" is journaled as it stands,
    // while the query goes to "/v1/tasks/" and the id.
    std::string checkpoint;  // the address journaled for it: the query root as given
  };
  const std::string edits = t.fake.edit_url();
  const std::string gens = t.fake.generation_url();
  const std::vector<Case> cases = {
      {"relay edits queried under generations", "ruruzode_async", "gpt", edits, "", kRoot, gens},
      {"tier relay, trailing slash, the caller's root replaced", "ruruzode_tier_async", "gpt", edits + "/",
       t.fake.url("/v1/other"), kRoot, gens},
      {"Midjourney family: no rewrite", "ruruzode_async", "midjourney", edits, "", "/v1/images/edits", edits},
      {"ROZuza: the caller's root", "rozuza_image", "gpt", edits, gens, kRoot, gens},
      {"ROZuza without a root: the creation address", "rozuza_image", "gpt", edits, "", "/v1/images/edits", edits},
      {"trailing slashes of the root", "openai_image", "gpt", edits, t.fake.url("/v1/tasks///"), "/v1/tasks",
       t.fake.url("/v1/tasks///")},
      {"relay generations stay", "ruruzode_async", "gpt", gens + "/", "", kRoot, gens + "/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "q" + std::to_string(++n);
    t.client->reset_submission();
    // The family belongs to the client and the protocol to the call. Both are set for each row,
    // because the set-up is shared and would keep the values of the row before.
    t.client->set_model_family(c.family);
    t.call->request_protocol = c.protocol;
    t.fake.relay_task("", c.root, id, {ProviderReply::task_done_b64(id)});
    EXPECT_EQ(t.poll(created(id), c.create_url, "图生图", c.poll_root), testing::tiny_png_bytes());
    EXPECT_EQ(t.fake.get_count(ProviderFake::task_path(c.root, id)), 1u);
    // The checkpoints of earlier rows are still in the list, so the last one is read.
    EXPECT_EQ(t.checkpoints.calls.back().second.value("create_url", ""), c.checkpoint);
  }
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(TaskPolling, TheTaskIdIsOnePathSegment) {
  PollSetup t;
  const std::string id = "a b?c#d%e+f";
  t.fake.relay_task("", kRoot, id, {ProviderReply::task_done_b64(id)});
  EXPECT_EQ(t.poll(created(id), t.fake.edit_url()), testing::tiny_png_bytes());
  const auto queries = t.fake.received(ProviderFake::task_path(kRoot, id));
  ASSERT_EQ(queries.size(), 1u);
  // `target` is the address as sent. Left as they are, "?" would start a query and "#" a fragment,
  // and the id would be cut short; "%" is encoded too, so that the id decodes back to itself.
  EXPECT_EQ(queries[0].target, std::string(kRoot) + "/a%20b%3Fc%23d%25e%2Bf");

  // Ids that would leave the task's own address are refused before any query;
  // the task was accepted and keeps its id.
  for (const std::string refused : {"../admin", "a/b", "x..y", "."}) {
    SCOPED_TRACE(refused);
    t.client->reset_submission();
    const std::size_t gets = t.fake.get_count();
    const std::exception_ptr f = t.poll_failure(created(refused), t.fake.edit_url());
    EXPECT_EQ(
        failure_text(f),
        "图生图异步任务ID会改变查询地址的路径（如含有“/”或“..”），无法查询结果；任务已提交，不会重新提交：task_id=" +
            refused);
    // The type says that the submission did happen, so a caller can tell this from a request that
    // was not accepted and must not submit it again.
    EXPECT_THROW(std::rethrow_exception(f), SubmittedTaskError);
    EXPECT_EQ(t.fake.get_count(), gets);
    EXPECT_EQ(t.client->request_context().task_id, refused);
    // The refused id is also in the stored history, not just in the context of this request.
    EXPECT_EQ(t.history().value("service_task_id", ""), refused);
  }
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// An image in the creation reply ends the work at once, inline or by link, whether the id is
// called "task_id" or "id". The "result" checkpoint is still written, but no task id is kept, as
// there is no task left to follow.
TEST(TaskPolling, ACreationReplyThatHoldsTheImage) {
  PollSetup t;
  const std::string link = t.fake.serve_result("/files/at-once.png");
  for (const ojson& payload : {ojson{{"task_id", "t"}, {"data", ojson::array({{{"b64_json", TINY_PNG_BASE64}}})}},
                               ojson{{"id", "t"}, {"data", ojson::array({{{"url", link}}})}}}) {
    SCOPED_TRACE(payload.dump());
    t.client->reset_submission();
    // The phases are compared as a whole list, so the first payload's checkpoint has to go before
    // the second is polled.
    t.checkpoints.calls.clear();
    EXPECT_EQ(t.poll(payload, t.fake.edit_url()), testing::tiny_png_bytes());
    EXPECT_EQ(t.checkpoints.phases(), (std::vector<std::string>{"result"}));
    EXPECT_EQ(t.client->request_context().task_id, "");
    EXPECT_FALSE(t.history().contains("service_task_id"));
    EXPECT_EQ(t.queries("t"), 0u);
  }
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// An image link in the creation reply is tried before the task is followed. These three polls
// share one set-up and show the ways this ends without an image: a final refusal, a failure to
// fall back from, and a reply with nothing to follow.
TEST(TaskPolling, TheCreationReplysOwnImageCheck) {
  PollSetup t;

  // A refused link ends the call before any query.
  const std::string locked = t.fake.serve_result("/files/locked.png", ProviderReply::error(401, "denied"));
  std::exception_ptr f = t.poll_failure(ojson{{"task_id", "t1"}, {"url", locked}}, t.fake.edit_url());
  // The same rule as for a finished task: a 401 on the link is final, although there is a task id
  // that could be queried.
  EXPECT_EQ(error_code(f), "HTTP-401");
  EXPECT_EQ(t.queries("t1"), 0u);

  // Any other failure of the check is logged and the task is followed.
  t.client->reset_submission();
  t.client->set_model_family("midjourney");
  t.fake.relay_task("", kRoot, "t2", {ProviderReply::task_done_b64("t2")});
  EXPECT_EQ(t.poll(ojson{{"task_id", "t2"}, {"url", "http://cdn.test/x.png"}}, t.fake.generation_url()),
            testing::tiny_png_bytes());
  // The failed link is mentioned in the log with its error code, and the single query below then
  // brings the image from the task.
  EXPECT_TRUE(testing::has_line(t.log.lines(), "图生图结果图下载网络波动，将保留原任务继续获取：E-RESULT-URL"));
  EXPECT_EQ(t.queries("t2"), 1u);

  // Neither image nor task id.
  t.client->reset_submission();
  const std::size_t gets = t.fake.get_count();
  t.client->set_model_family("gpt");
  f = t.poll_failure(ojson{{"status", "queued"}, {"message", "已接收"}}, t.fake.generation_url(), "文生图");
  // The text quotes the whole reply, since without an id nothing else could identify the
  // submission. The GET count stays where it was: with no id there is no address to query.
  EXPECT_EQ(failure_text(f),
            "文生图异步提交成功，但返回中没有任务 ID：{\"status\": \"queued\", \"message\": \"已接收\"}");
  EXPECT_EQ(t.fake.get_count(), gets);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// The context 原任务恢复 changes the opening line of the poll: it speaks of querying the original task,
// not of a task just accepted. The polling itself is the same, with one status line for the
// running state and one for the finished one.
TEST(TaskPolling, TheRecoveryWording) {
  PollSetup t;
  t.fake.relay_task("", kRoot, "old",
                    {ProviderReply::task_status("old", "running"), ProviderReply::task_done_b64("old")});
  EXPECT_EQ(t.poll(created("old"), t.fake.edit_url(), "原任务恢复"), testing::tiny_png_bytes());
  EXPECT_TRUE(testing::has_line(t.log.lines(), "正在查询原任务结果。"));
  EXPECT_FALSE(testing::has_line(t.log.lines(), "任务已接收，正在等待结果。"));
  EXPECT_EQ(t.lines_starting("原任务恢复异步任务状态：task_id=old，status=").size(), 2u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

}  // namespace
}  // namespace kestrune
