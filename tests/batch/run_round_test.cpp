// The round of a batch run with scripted task bodies: the bound on tasks in
// flight, pause, stop, background waiting and the capacity line, and the
// settlement of every result by its class with the run's end status.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "batch/task_run.h"
#include "engine_test_support.h"
#include "records/client_messages.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "support/gate.h"

namespace kestrune::batch::testing {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::Gate;

// Most tests pass a RunEngine with a scripted task_body to run_batch(), which returns when the run
// is closed, and then read the log. Two tests take a prepared BatchRun from run(false) instead and
// call single functions on it without a round.
class RoundTest : public EngineFixture {};

TEST_F(RoundTest, InFlightTasksNeverExceedTheLimitAndFillIt) {
  // With 10 photos the limits cover one at a time, a partial load and more places than tasks.
  for (const int limit : {1, 3, 20}) {
    SCOPED_TRACE(limit);
    photos(10);  // the run before collected the photos of its unfinished tasks
    settings["concurrency"] = limit;
    RunEngine engine;
    engine.task_body = [](BatchRun& r, std::size_t task) { return base_of(r, task) + ".jpg"; };
    // The host is shared by the three runs, so each reads the log from where the one before ended.
    const std::size_t before = task_host->run_log().size();
    auto r = run_batch(engine);
    ASSERT_TRUE(r) << failure;

    // Submissions and settlements are written by the run's thread alone, so
    // their order in the log is the order in which they happened.
    const auto log = task_host->run_log();
    // A task counts as in flight from its submission line to its settlement line, not to the
    // return of its body.
    std::size_t in_flight = 0, most = 0;
    std::map<std::string, int> submitted;
    for (std::size_t i = before; i < log.size(); ++i) {
      if (log[i].rfind("提交任务：", 0) == 0) {
        ++submitted[log[i]];
        // Raised before the comparison, so the peak includes the task just submitted.
        most = std::max(most, ++in_flight);
      } else if (log[i].rfind("完成：", 0) == 0) {
        --in_flight;
      }
    }
    // Equality checks both directions: the limit is not exceeded and it is reached. For 20 the
    // peak is 10, the number of tasks.
    EXPECT_EQ(most, std::min<std::size_t>(limit, 10));
    EXPECT_EQ(submitted.size(), 10u);
    // Ten different lines, one time each, mean that no task was skipped or sent twice.
    for (const auto& [line, times] : submitted) EXPECT_EQ(times, 1) << line;
    EXPECT_EQ(in_flight, 0u);
    EXPECT_EQ(r->done, 10u);
    // done counts settled tasks, not saved images. These bodies record no completion, so the
    // closing status still speaks of unfinished tasks.
    EXPECT_NE(progress_text().find("本轮已结束，仍有未完成任务"), std::string::npos);
  }
}

TEST_F(RoundTest, PauseHoldsSubmissionAndResultTaking) {
  photos(3);
  settings["concurrency"] = 1;
  FastClock clock;
  // run_batch() hands the run back only at its end, so the body publishes the pointer for the
  // clock callback to use meanwhile.
  std::atomic<BatchRun*> run_state{nullptr};
  std::atomic<int> bodies{0};
  std::atomic<bool> gate_reached{false};
  std::atomic<int> paused_passes{0};
  // Two snapshots of the paused run. If they agree on submissions, settlements and bodies, nothing
  // moved between them.
  struct Seen {
    std::size_t submitted = 0, settled = 0, put = 0;
    int bodies = 0;
  } early, late;
  // run_batch() runs the round on the calling thread, so this id tells the round's waits from
  // those of task threads.
  const std::thread::id test_thread = std::this_thread::get_id();
  clock.on_pause = [&] {
    // Only the run's own thread (this one) counts its paused passes.
    if (std::this_thread::get_id() != test_thread || !host->pause_flag().load()) return;
    // Releases the first body, which must not return before the round is really waiting at its
    // gate.
    gate_reached = true;
    const int n = ++paused_passes;
    // Looking at pass 50 and again at pass 100 gives the round many chances to move on wrongly in
    // between.
    if (n != 50 && n != 100) return;
    // The pointer is set by now: the body stores it before it raises the pause flag, and only
    // paused passes get this far.
    BatchRun& r = *run_state.load();
    Seen& seen = n == 50 ? early : late;
    seen = {count_starting("提交任务："), count_starting("完成："), r.result_queue->put_count(), bodies.load()};
    // Lifting the pause here is what lets the round go on and run_batch() return.
    if (n == 100) host->pause_flag() = false;
  };
  RunEngine engine;
  engine.timing = clock.timing();
  engine.task_body = [&](BatchRun& r, std::size_t task) {
    run_state = &r;
    ++bodies;
    if (task == 0) {
      // The pause comes while this task runs: its result arrives while the
      // run's thread waits at its pause gate.
      host->pause_flag() = true;
      while (!gate_reached) std::this_thread::sleep_for(1ms);
    }
    return base_of(r, task) + ".jpg";
  };
  auto r = run_batch(engine);
  ASSERT_TRUE(r) << failure;

  EXPECT_EQ(early.submitted, 1u);
  EXPECT_EQ(late.submitted, 1u);
  // Settlement waits as well as submission, so a result that comes in during the pause stays in
  // the queue.
  EXPECT_EQ(early.settled, 0u);
  EXPECT_EQ(late.settled, 0u);
  EXPECT_GE(late.put, 1u);  // the result is there, untaken
  EXPECT_EQ(late.bodies, early.bodies);  // no held task began while paused
  // Once the pause is lifted the rest of the batch runs as usual, so nothing was lost while it was
  // held.
  EXPECT_EQ(count_starting("提交任务："), 3u);
  EXPECT_EQ(count_starting("完成："), 3u);
  EXPECT_EQ(r->done, 3u);
}

TEST_F(RoundTest, ATaskHeldAtThePauseGateIsRefusedOnStop) {
  photo("p1.png");
  // Stops short of the round, so execute_task() can be called directly. It runs on this thread,
  // which is why plain counters are enough below.
  const Outcome o = run(false);
  ASSERT_TRUE(o.reached_tasks) << failure;
  BatchRun& r = *o.run;
  int bodies = 0;
  r.task_body = [&](BatchRun&, std::size_t) {
    ++bodies;
    return std::string("x.jpg");
  };
  FastClock clock;
  int pauses = 0;
  clock.on_pause = [&] {
    // The pause flag stays set, so the stop is the only way out of the gate.
    if (++pauses == 5) r.stop_event->set();
  };
  r.timing = clock.timing();
  host->pause_flag() = true;
  const std::exception_ptr refused = failure_of([&] { execute_task(r, 0); });
  EXPECT_EQ(failure_text(refused), "任务已停止");
  // The stop is noticed right after the wait in which it was set; a sixth wait would mean that the
  // gate looked at the pause flag alone.
  EXPECT_EQ(pauses, 5);
  EXPECT_EQ(bodies, 0);

  // Unpaused and not stopped: the body runs.
  host->pause_flag() = false;
  // A new event takes the place of the one already set, which would refuse this call too.
  r.stop_event = std::make_shared<platform::StopEvent>();
  EXPECT_EQ(execute_task(r, 0), "x.jpg");
  EXPECT_EQ(bodies, 1);
}

TEST_F(RoundTest, StopMovesInFlightTasksToBackgroundAndSubmitsNothingMore) {
  photos(6);
  settings["concurrency"] = 3;
  // Raised from several task threads at once, hence atomic.
  std::atomic<int> entered{0};
  RunEngine engine;
  engine.task_body = [&](BatchRun& r, std::size_t task) -> std::string {
    // The third body to start sets the stop, so three tasks are in flight at that moment and the
    // other three photos are still waiting.
    if (++entered == 3) r.stop_event->set();
    while (count_starting("停止后继续后台等待：") < 3) std::this_thread::sleep_for(1ms);
    if (task == 1) throw Error("上游连接中断");  // after the stop: dropped
    return base_of(r, task) + ".jpg";
  };
  auto r = run_batch(engine);
  ASSERT_TRUE(r) << failure;

  // The lines follow the task order, whichever body started first.
  EXPECT_EQ(lines_starting("停止后继续后台等待："),
            (std::vector<std::string>{"停止后继续后台等待：p1 第 1 张。", "停止后继续后台等待：p2 第 1 张。",
                                      "停止后继续后台等待：p3 第 1 张。"}));
  EXPECT_EQ(count_starting("提交任务："), 3u);
  // The results of p1 and p3 are taken. The failure of p2 gets no such line.
  EXPECT_EQ(count_starting("后台完成："), 2u);
  // The dropped failure still takes its task off the counter: three up, three down, ending at 0.
  EXPECT_EQ(host->background_deltas(), (std::vector<int>{1, 1, 1, -1, -1, -1}));
  EXPECT_EQ(host->background(), 0);
  // The failure after the stop left no trace on its task.
  EXPECT_FALSE(r->all_tasks[1].contains("_failure_code"));
  EXPECT_FALSE(r->all_tasks[1].contains("_attempted_once"));
  EXPECT_FALSE(run_log_holds("上游连接中断"));
  // Only the two results count as settled; the dropped failure does not.
  EXPECT_EQ(r->done, 2u);
  EXPECT_TRUE(host->run_log_has("批量任务已停止。"));
  EXPECT_NE(progress_text().find("已中断，下次可继续"), std::string::npos);
}

TEST_F(RoundTest, AStopBeforeTheRoundSubmitsNothing) {
  photos(2);
  RunEngine engine;
  // This hook runs before the round begins, so the stop is already set when the first submission
  // would be due.
  engine.prepare_client = [&](MultiProviderImageClient&) { stop->set(); };
  // Were a task started after all, this error would mark it.
  engine.task_body = [](BatchRun&, std::size_t) -> std::string { throw Error("不应执行"); };
  auto r = run_batch(engine);
  ASSERT_TRUE(r) << failure;
  EXPECT_EQ(count_starting("开始第 1 轮"), 0u);
  EXPECT_EQ(count_starting("提交任务："), 0u);
  EXPECT_TRUE(host->run_log_has("批量任务已停止。"));
  EXPECT_NE(progress_text().find("已中断，下次可继续"), std::string::npos);
  // A run stopped this early still hands its controls back, once.
  EXPECT_EQ(host->resets().size(), 1u);
}

TEST_F(RoundTest, LongWaitsMoveToBackgroundAndTheCapacityLineKeepsItsCadence) {
  photos(3);
  // One place fewer than tasks, so the third must wait while the first two hold theirs.
  settings["concurrency"] = 2;
  FastClock clock;
  std::mutex mutex;
  // Pairs each line with the clock that the run itself measures its waits by, so the intervals
  // below do not depend on the speed of the machine.
  std::vector<std::pair<std::string, ClientClock::time_point>> timed;  // run-thread lines with the clock
  task_host->on_run_log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    timed.emplace_back(std::string(line), clock.now());
  };
  RunEngine engine;
  engine.timing = clock.timing();
  engine.task_body = [&](BatchRun& r, std::size_t task) {
    // The first two hold their places until three capacity lines are written;
    // the third then runs at once.
    if (task < 2)
      while (count_starting("队列状态：") < 3) std::this_thread::sleep_for(1ms);
    return base_of(r, task) + ".jpg";
  };
  auto r = run_batch(engine);
  ASSERT_TRUE(r) << failure;
  // The callback refers to locals of this test, so it is taken off once the run is over and the
  // entries can be read without the lock.
  task_host->on_run_log = nullptr;

  std::vector<ClientClock::time_point> submitted, moved, capacity;
  for (const auto& [line, when] : timed) {
    if (line.rfind("提交任务：", 0) == 0) submitted.push_back(when);
    if (line.rfind("转后台等待：", 0) == 0) moved.push_back(when);
    if (line.rfind("队列状态：", 0) == 0) capacity.push_back(when);
  }
  ASSERT_EQ(submitted.size(), 3u);
  // Only the two held tasks ever move; the third finishes too soon.
  ASSERT_EQ(moved.size(), 2u);
  ASSERT_GE(capacity.size(), 3u);
  // A task moves to the background after 180 s. The upper bound of one second more allows for the
  // step of the waiting loop.
  EXPECT_GE(moved[0] - submitted[0], 180s);
  EXPECT_LT(moved[0] - submitted[0], 181s);
  // The first capacity line comes with the move, then once every 30 s.
  EXPECT_LT(capacity[0] - moved[1], 1s);
  for (std::size_t i = 1; i < capacity.size(); ++i) {
    EXPECT_GE(capacity[i] - capacity[i - 1], 30s);
    EXPECT_LT(capacity[i] - capacity[i - 1], 31s);
  }
  // Waiting in the background does not free a place: 0 in progress and 2 waiting already make up
  // the limit of 2.
  EXPECT_EQ(lines_starting("队列状态：").front(), "队列状态：处理中 0 项，后台等待 2 项；合计不超过并发 2，暂不增加新请求。");
  EXPECT_EQ(lines_starting("转后台等待：").front(), "转后台等待：p1 第 1 张。");
  EXPECT_EQ(count_starting("后台完成："), 2u);
  // The match is tied to the start of the line, so the two 后台完成 lines are not counted here.
  EXPECT_EQ(count_starting("完成："), 1u);
  EXPECT_TRUE(host->window_log_has("后台完成：p1.jpg"));
  EXPECT_EQ(host->background_deltas(), (std::vector<int>{1, 1, -1, -1}));
  // The third task is submitted only after a place came free.
  EXPECT_GT(submitted[2], capacity.back());
}

TEST_F(RoundTest, OpeningLinesAndTheStartOfTheBar) {
  struct Case {
    // Selects the case; the setting itself is derived from it further down.
    int concurrency;
    std::vector<std::string> lines;  // from the first opening line to the round line
  };
  const std::vector<Case> cases = {
      {1,
       {"输出语言：English（严格单语言）。", "目标图片尺寸：1024x1024。", "每项任务只提交一次；仅获取原任务结果，不重复生成。",
        "开始批量生成：2 组产品，共 2 张。", "当前并发任务数：1。", "开始第 1 轮：已载入任务快照 2 个。"}},
      {3,
       {"输出语言：English（严格单语言）。", "目标图片尺寸：1024x1024。", "每项任务只提交一次；仅获取原任务结果，不重复生成。",
        "开始批量生成：2 组产品，共 2 张。", "当前并发任务数：2。", "已开启并发：会同时提交最多 2 个生成请求。",
        "开始第 1 轮：已载入任务快照 2 个。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    photos(2);
    // The value 3 stands for the second case, which runs with 2, the number its expected lines
    // show.
    settings["concurrency"] = c.concurrency == 3 ? 2 : 1;
    RunEngine engine;
    engine.task_body = [](BatchRun& r, std::size_t task) { return base_of(r, task) + ".jpg"; };
    const std::size_t before = task_host->run_log().size();
    const std::size_t bar_before = host->progress_calls().size();
    auto r = run_batch(engine);
    ASSERT_TRUE(r) << failure;
    const auto log = task_host->run_log();
    // The search starts after the earlier run's lines, since both runs open with the same text.
    auto first = std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), c.lines.front());
    ASSERT_NE(first, log.end());
    std::vector<std::string> seen;
    // Gathers as many lines as the case expects and skips submission lines, so the comparison
    // covers the order of the opening lines and that nothing else stands between them.
    for (auto it = first; it != log.end() && seen.size() < c.lines.size(); ++it)
      if (it->rfind("提交任务", 0) != 0) seen.push_back(*it);
    EXPECT_EQ(seen, c.lines);
    // The first bar call of the run sets the maximum to the 2 tasks and the value to 0.
    EXPECT_EQ(host->progress_calls().at(bar_before),
              std::make_pair(std::optional<long long>(2), std::optional<long long>(0)));
  }
}

TEST_F(RoundTest, TheSubmissionLinesShowADottedProductNameAsItIs) {
  // Only the last suffix is the file type. Cutting at the first dot would show the product as
  // iPhone.
  picture("iPhone.15.Case.png");
  settings["concurrency"] = 1;
  RunEngine engine;
  engine.task_body = [](BatchRun& r, std::size_t task) { return base_of(r, task) + ".jpg"; };
  ASSERT_TRUE(run_batch(engine)) << failure;
  const auto run_log = task_host->run_log_shown();
  const auto window = task_host->window_shown();
  EXPECT_NE(std::find(run_log.begin(), run_log.end(), "提交任务：iPhone.15.Case 第 1/1 张。"), run_log.end());
  // The window words the same event differently and without the closing full stop, so it is
  // matched separately.
  EXPECT_NE(std::find(window.begin(), window.end(), "发送任务：iPhone.15.Case 第 1/1 张"), window.end());
}

TEST_F(RoundTest, TheDelayPartsConsecutiveSubmissions) {
  photos(3);
  // There is a place for each of the three tasks, so the delay alone can hold a submission back.
  settings["concurrency"] = 3;
  settings["delay"] = 2;
  FastClock clock;
  std::mutex mutex;
  std::vector<ClientClock::time_point> submitted;
  task_host->on_run_log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.rfind("提交任务：", 0) == 0) submitted.push_back(clock.now());
  };
  RunEngine engine;
  engine.timing = clock.timing();
  engine.task_body = [](BatchRun& r, std::size_t task) { return base_of(r, task) + ".jpg"; };
  auto r = run_batch(engine);
  task_host->on_run_log = nullptr;
  ASSERT_TRUE(r) << failure;
  ASSERT_EQ(submitted.size(), 3u);
  // Only a lower bound: the delay is a least distance between neighbours, and a longer one is no
  // error.
  for (std::size_t i = 1; i < submitted.size(); ++i) EXPECT_GE(submitted[i] - submitted[i - 1], 2s);
}

// Results that come back while later requests are still going out move the
// bar at once. The provider holds each later request until the bar shows
// every earlier result; the run's delay between two submissions lasts until
// the result of the one before it is in. A round that settled results only
// after its last submission would leave the bar at 0 throughout.
TEST_F(RoundTest, TheBarFollowsEachResultWhileSubmissionsStillGoOut) {
  using kestrune::testing::PROVIDER_EDITS_PATH;
  using kestrune::testing::ProviderReply;
  // Real time, not the run's clock. It turns a wait that would never end into a failed
  // expectation.
  static constexpr auto kDeadline = 30s;
  photos(3);
  settings["concurrency"] = 3;
  settings["delay"] = 1;
  // Polls until the condition holds or the deadline passes, then evaluates it once more, so the
  // caller gets the final state.
  auto wait_for = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  };
  std::atomic<int> requests{0};
  fake.set_responder(PROVIDER_EDITS_PATH, [&](const kestrune::testing::ProviderRequest&) {
    // The number of requests before this one. The first gets 0 and is answered at once; the third
    // gets 2 and is held until the bar shows 2.
    const long long earlier = requests++;
    wait_for([&] { return host->bar_value().value_or(0) >= earlier; });
    return std::optional<ProviderReply>(ProviderReply::image());
  });
  std::atomic<BatchRun*> run_state{nullptr};
  std::mutex mutex;
  std::vector<long long> bar_at_submission;
  std::size_t submitted = 0;
  task_host->on_run_log = [&](std::string_view line) {
    if (line.rfind("提交任务：", 0) != 0) return;
    std::lock_guard lock(mutex);
    // A bar without a value is noted as -1, so it cannot pass for a bar at 0.
    bar_at_submission.push_back(host->bar_value().value_or(-1));
    ++submitted;
  };
  FastClock clock;
  const std::thread::id test_thread = std::this_thread::get_id();
  // Stretches the delay between two submissions until the results of those already sent are in the
  // queue, so whether the bar moves depends on the round and not on thread timing.
  clock.on_pause = [&] {
    if (std::this_thread::get_id() != test_thread) return;
    std::size_t sent;
    {
      std::lock_guard lock(mutex);
      // Copied out so that the lock is not held during the wait.
      sent = submitted;
    }
    wait_for([&] {
      // Null until the first body has started, so the condition counts that as not yet arrived.
      BatchRun* r = run_state.load();
      return r && r->result_queue && r->result_queue->put_count() >= sent;
    });
  };
  RunEngine engine;
  engine.timing = clock.timing();
  engine.task_body = [&](BatchRun& r, std::size_t task) {
    run_state = &r;
    // The real task body with the real client, so these tasks save images and record completions.
    return run_one(r, task, *r.client);
  };
  auto r = run_batch(engine);
  task_host->on_run_log = nullptr;
  ASSERT_TRUE(r) << failure;
  // Each submission finds the results before it on the bar: none, then one, then two.
  EXPECT_EQ(bar_at_submission, (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(fake.post_count(PROVIDER_EDITS_PATH), 3u);
  // The bar ends full because the images were really made, unlike in the tests with scripted
  // bodies.
  EXPECT_EQ(host->progress_calls().back(), std::make_pair(std::optional<long long>(3), std::optional<long long>(3)));
}

// ---- Settlement -------------------------------------------------------------

struct SettlementCase {
  // Names the case in traces; the name "pending" is also compared below to know when a pending
  // download must be on disk.
  const char* name;
  // A factory, because the failure is needed twice: thrown by the body, and again to work out the
  // expected code.
  std::function<std::exception_ptr()> failure;
  // Marks the first task before it fails. The two SubmittedTaskError cases differ in this alone,
  // and only the marked task ends up accepted.
  bool runner_design;
  const char* line_start;  // of the run log line for the first task, as the run log shows it
  // Null means the code is whatever error_code() gives for the same failure.
  const char* code;
  // True only for the plain error: the other classes must not mark the task as attempted.
  bool attempted_once;
  bool accepted;
  // True only for the route limit, which ends the batch and not just the task.
  bool stops;
};

// Makes the exception pointer without a throw and a catch, keeping the exact type by which the
// settlement chooses.
template <class E, class... Args>
std::exception_ptr failure_of_type(Args&&... args) {
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

TEST_F(RoundTest, EachFailureIsSettledByItsClass) {
  const std::vector<SettlementCase> cases = {
      {"dependency", [] { return failure_of_type<DependencyUnavailable>("正面转印未保存，本项未提交；请先完成正面任务"); },
       false, "正面转印未保存，本项未提交；请先完成正面任务", nullptr, false, false, false},
      {"route limit", [] { return failure_of_type<PrimaryRouteFailureLimitReached>("1K主线路已连续失败 3 次，已停止本批测试。"); },
       false, "1K主线路已连续失败 10 次，已停止本批后续测试，所有图片规格均只使用一条线路。原因：", nullptr, false, false,
       true},
      {"submitted runner", [] { return failure_of_type<SubmittedTaskError>("上游超时", ErrorOptions{}, "task-9"); }, true,
       "未完成：p1 第 1 张；任务超时（错误代码：E-TIMEOUT）", nullptr, false, true, false},
      {"submitted", [] { return failure_of_type<SubmittedTaskError>("上游超时", ErrorOptions{}, "task-9"); }, false,
       "未完成：p1 第 1 张；任务超时（错误代码：E-TIMEOUT）", nullptr, false, false, false},
      {"pending",
       [] { return failure_of_type<CompletedResultPending>("task-7", "结果未下载", "https://cdn.example.test/r.png?token=abc"); },
       false,
       "待下载：p1 第 1 张已在服务端生成成功，但本机暂未能下载；已记录为待下载，停止重复提交。task_id=task-7",
       nullptr, false, false, false},
      {"save", [] { return failure_of_type<GeneratedImageSaveError>("磁盘已满"); }, false,
       "本地保存失败：p1 第 1 张；图片未重新生成。原因：磁盘已满（错误代码：E-SAVE）", nullptr, false, false, false},
      {"other", [] { return failure_of_type<Error>("网关返回 502", ErrorOptions{.code = "HTTP-502"}); }, false,
       "未完成：p1 第 1 张；仅提交一次，不重试生成。原因：服务出错，请稍后重试（错误代码：HTTP-502）", "HTTP-502", true,
       false, false},
  };
  // One at a time, so the first task's failure is settled before the second could be submitted.
  // The case that stops the run relies on this.
  settings["concurrency"] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the records of the previous case, so an old pending download or snapshot cannot be
    // mistaken for a new one.
    fs::remove_all(output);
    fs::create_directories(output);
    photos(2);
    RunEngine engine;
    engine.task_body = [&](BatchRun& r, std::size_t task) -> std::string {
      if (task == 0) {
        if (c.runner_design) {
          // The task is changed from its own thread, so the lock is taken for the write. The inner
          // block releases it before the failure is thrown.
          auto held = r.hold_resume_lock();
          r.all_tasks[0]["runner_design"] = true;
        }
        std::rethrow_exception(c.failure());
      }
      return base_of(r, task) + ".jpg";
    };
    const std::size_t before = task_host->run_log().size();
    auto r = run_batch(engine);
    ASSERT_TRUE(r) << failure;
    const auto log = task_host->run_log();
    bool found = false;
    for (std::size_t i = before; i < log.size(); ++i)
      found = found || log[i].rfind(c.line_start, 0) == 0 || public_display_text(log[i]).rfind(c.line_start, 0) == 0;
    EXPECT_TRUE(found) << c.line_start;
    // The window's log shows the same line.
    const auto window = task_host->window_log();
    // Both the stored and the public form of a line are accepted, as for the run log above.
    EXPECT_TRUE(std::any_of(window.begin(), window.end(), [&](const std::string& line) {
      return line.rfind(c.line_start, 0) == 0 || public_display_text(line).rfind(c.line_start, 0) == 0;
    })) << c.line_start;

    const ojson entry = disk_entry(*r, 0);  // the snapshot written after the settlement
    // For the submitted cases, for instance, the code comes from the error itself and appears in
    // the line as E-TIMEOUT.
    const std::string expected_code = c.code ? c.code : error_code(c.failure());
    EXPECT_EQ(entry.value("_failure_code", ""), expected_code);
    EXPECT_EQ(entry.value("_attempted_once", false), c.attempted_once);
    EXPECT_EQ(entry.value("_submission_state", "") == "accepted", c.accepted);
    const ojson file = read_json(r->resume_data->path());
    // The member is absent in the other cases, not an empty list.
    EXPECT_EQ(file.contains("pending_downloads"), std::string(c.name) == "pending");
    if (file.contains("pending_downloads")) {
      const ojson& pending = file["pending_downloads"].at(0);
      EXPECT_EQ(pending["task_id"], "task-7");
      // The token's value is masked before the address reaches the disk: token=abc becomes
      // token=***.
      EXPECT_EQ(pending["result_url"], "https://cdn.example.test/r.png?token=***");
      // Counted from 1, like the 第 1 张 in the log line.
      EXPECT_EQ(pending["prompt_index"], 1);
      EXPECT_EQ(pending["status"], "generated_waiting_for_download");
    }
    if (c.stops) {
      // The second task is never submitted; the run ends stopped.
      EXPECT_EQ(r->done, 1u);
      EXPECT_TRUE(r->stop_event->is_set());
      EXPECT_NE(progress_text().find("已中断，下次可继续"), std::string::npos);
    } else {
      // A failure that does not stop the run lets the second task go through: one failed and one
      // returned make 2.
      EXPECT_EQ(r->done, 2u);
      EXPECT_NE(progress_text().find("本轮已结束，仍有未完成任务"), std::string::npos);
      // The bar ends on what the records hold as made, never full with a
      // task unfinished (these scripted bodies record no completion).
      EXPECT_EQ(host->progress_calls().back(), std::make_pair(std::optional<long long>(2), std::optional<long long>(0)));
    }
  }
}

TEST_F(RoundTest, MarkingATaskTerminalTwiceMovesTheBarOnce) {
  photo("p1.png");
  const Outcome o = run(false);
  ASSERT_TRUE(o.reached_tasks);
  // Taken after the set-up, which may have moved the bar already.
  const std::size_t calls = host->progress_calls().size();
  mark_task_terminal(*o.run, 0);
  // The second call must change nothing, or a task reported twice would push done past the number
  // of tasks settled.
  mark_task_terminal(*o.run, 0);
  EXPECT_EQ(o.run->done, 1u);
  EXPECT_EQ(host->progress_calls().size(), calls + 1);
}

}  // namespace
}  // namespace kestrune::batch::testing
