// The stand-alone text-to-image window's rounds with a task of the test: the
// tasks in flight counted against the concurrency, Stop before the round and
// in the middle of it, a round in which everything fails, and a report that
// throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/error.h"
#include "mainwindow/text_image_window/text_image_rounds.h"

namespace kestrune::text_image {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> prompts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("提示词" + std::to_string(i));
  return out;
}

// What the reports saw, in order.
struct Seen {
  std::vector<std::pair<int, std::size_t>> rounds;
  std::vector<std::size_t> saved;
  std::vector<long long> done;
  std::vector<std::size_t> failed;
  RoundReports reports() {
    RoundReports r;
    r.round_started = [this](int round, std::size_t pending) { rounds.emplace_back(round, pending); };
    r.saved = [this](std::size_t index, const fs::path&, long long d) {
      saved.push_back(index);
      done.push_back(d);
    };
    r.failed = [this](int, std::size_t index, const std::exception_ptr&) { failed.push_back(index); };
    return r;
  }
};

// Holds each task until `target` are in flight at once (or every task has
// started, or the test opens the gate); counts the tasks in flight.
struct Gate {
  int target = 1 << 30;
  int total = 1 << 30;
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  int most = 0;
  int started = 0;
  bool open = false;
  std::multiset<std::size_t> calls;

  fs::path run(std::size_t index) {
    std::unique_lock lock(mutex);
    calls.insert(index);
    ++started;
    most = std::max(most, ++in_flight);
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return open || in_flight >= target || started >= total; });
    --in_flight;
    changed.notify_all();
    return fs::path("out") / ("text2image_" + std::to_string(index) + ".png");
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return started >= n; });
  }
};

TEST(TextImageRounds, NeverMoreInFlightThanTheConcurrencyAndEachPromptOnce) {
  for (int concurrency : {1, 4, 20}) {
    Gate gate;
    gate.target = concurrency;
    gate.total = 30;
    Seen seen;
    auto stop = std::make_shared<platform::StopEvent>();
    const RoundsOutcome out = run_rounds(
        prompts(30), stop, [&](std::size_t index, const std::string&) { return gate.run(index); }, seen.reports(),
        {concurrency, 20ms});
    // The pool has a thread for every task in flight, and no more are sent.
    EXPECT_EQ(gate.most, concurrency);
    EXPECT_EQ(gate.calls.size(), 30u);
    for (std::size_t i = 1; i <= 30; ++i) EXPECT_EQ(gate.calls.count(i), 1u) << i;
    EXPECT_EQ(out.done, 30);
    EXPECT_EQ(out.failed, 0);
    EXPECT_EQ(out.remaining, 0);
    EXPECT_FALSE(out.stopped);
    EXPECT_EQ(seen.rounds, (std::vector<std::pair<int, std::size_t>>{{1, 30}}));
    ASSERT_EQ(seen.done.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(seen.done[i], static_cast<long long>(i + 1));
  }
}

TEST(TextImageRounds, StopBeforeTheFirstRoundSendsNothing) {
  auto stop = std::make_shared<platform::StopEvent>();
  stop->set();
  std::atomic<int> calls{0};
  Seen seen;
  const RoundsOutcome out = run_rounds(
      prompts(7), stop,
      [&](std::size_t, const std::string&) -> fs::path {
        ++calls;
        return {};
      },
      seen.reports(), {4, 20ms});
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(seen.rounds.empty());
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(out.done, 0);
  EXPECT_EQ(out.remaining, 7);
}

TEST(TextImageRounds, StopMidRoundLetsTheTasksInFlightFinish) {
  Gate gate;
  Seen seen;
  auto stop = std::make_shared<platform::StopEvent>();
  RoundReports reports = seen.reports();
  std::thread stopper([&] {
    if (gate.wait_started(3)) stop->set();
    gate.release();
  });
  const RoundsOutcome out = run_rounds(
      prompts(10), stop, [&](std::size_t index, const std::string&) { return gate.run(index); }, reports, {3, 20ms});
  stopper.join();
  EXPECT_EQ(gate.calls, (std::multiset<std::size_t>{1, 2, 3}));
  EXPECT_EQ(out.done, 3);  // the three in flight are saved and counted
  EXPECT_EQ(out.remaining, 0);
  EXPECT_TRUE(out.stopped);
  EXPECT_EQ(seen.saved.size(), 3u);
}

TEST(TextImageRounds, EveryFailureIsFinal) {
  std::atomic<int> calls{0};
  Seen seen;
  auto stop = std::make_shared<platform::StopEvent>();
  const RoundsOutcome out = run_rounds(
      prompts(6), stop,
      [&](std::size_t, const std::string&) -> fs::path {
        ++calls;
        throw Error("服务请求失败");
      },
      seen.reports(), {2, 20ms});
  EXPECT_EQ(calls.load(), 6);
  EXPECT_EQ(out.failed, 6);
  EXPECT_EQ(out.done, 0);
  EXPECT_FALSE(out.stopped);
  std::sort(seen.failed.begin(), seen.failed.end());
  EXPECT_EQ(seen.failed, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seen.rounds.size(), 1u);  // nothing comes back for a second round
}

TEST(TextImageRounds, AReportThatThrowsEndsTheRoundsAndCancelsTheRest) {
  std::atomic<int> calls{0};
  auto stop = std::make_shared<platform::StopEvent>();
  RoundReports reports;
  reports.saved = [](std::size_t, const fs::path&, long long) { throw std::runtime_error("界面已关闭"); };
  EXPECT_THROW(run_rounds(
                   prompts(50), stop,
                   [&](std::size_t, const std::string&) -> fs::path {
                     ++calls;
                     return "x.png";
                   },
                   reports, {2, 20ms}),
               std::runtime_error);
  // At most the two in flight and the refill never came: far fewer than 50.
  EXPECT_LE(calls.load(), 4);
}

}  // namespace
}  // namespace kestrune::text_image
