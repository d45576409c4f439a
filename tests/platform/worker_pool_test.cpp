// The one pool the program's workers share: how many run at once, in which
// order, what closing does to the jobs still waiting and to one still running,
// and how the parts of one piece of work report their failures.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "support/gate.h"
#include "wait_until.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::Gate;
using kestrune::testing::wait_until;
using namespace std::chrono_literals;

std::size_t registered_named(const std::string& prefix) {
  std::size_t n = 0;
  for (const ThreadStack& stack : capture_registered_stacks(20s))
    if (stack.name.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Opens its gate when the last job holding it is dropped unrun.
struct OpensWhenDropped {
  Gate& gate;
  ~OpensWhenDropped() { gate.open(); }
};

TEST(WorkerPool, ClosingDropsOrFinishesTheWaitingJobs) {
  for (const auto on_close : {WorkerPool::OnClose::drop_waiting, WorkerPool::OnClose::finish_waiting}) {
    const bool drop = on_close == WorkerPool::OnClose::drop_waiting;
    SCOPED_TRACE(drop ? "drop" : "finish");
    Gate started, release;
    std::mutex order_mutex;
    std::vector<int> order;
    {
      WorkerPool pool(1, "pool-test", on_close);
      pool.submit([&] {
        started.open();
        release.wait();
        std::lock_guard lock(order_mutex);
        order.push_back(0);
      });
      started.wait();
      {
        // Dropped jobs free the first one: closing clears them before it joins.
        auto holder = std::make_shared<OpensWhenDropped>(release);
        for (int i = 1; i <= 5; ++i)
          pool.submit([&, i, holder] {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          });
      }
      if (!drop) release.open();
      pool.close();
    }
    EXPECT_EQ(order, drop ? std::vector<int>{0} : std::vector<int>({0, 1, 2, 3, 4, 5}));
  }
}

// What a job that outlives its pool shares with the test.
struct LeftJobChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool pool_gone = false;
  std::vector<std::string> reports;
};

TEST(WorkerPool, LeavingDropsTheWaitingJobsAndTheRunningOneReportsAfterThePoolIsGone) {
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed, then destroyed" : "destroyed");
    auto channel = std::make_shared<LeftJobChannel>();
    auto waiting_token = std::make_shared<int>(0);
    const std::weak_ptr<int> waiting_held = waiting_token;
    Gate started;
    {
      WorkerPool pool(1, "pool-leave-test", WorkerPool::OnClose::leave_running);
      pool.submit([channel, &started] {
        started.open();
        std::unique_lock lock(channel->mutex);
        // Released once the pool is gone. The limit only turns a close that
        // waits for this job into a failure rather than a hang.
        channel->changed.wait_for(lock, 20s, [&] { return channel->released; });
        channel->reports.push_back((channel->pool_gone ? "after the pool: " : "before the pool ended: ") +
                                   current_thread_name());
        channel->changed.notify_all();
      });
      started.wait();
      for (int i = 1; i <= 3; ++i)
        pool.submit([channel, waiting_token, i] {
          std::lock_guard lock(channel->mutex);
          channel->reports.push_back("waiting job " + std::to_string(i));
        });
      waiting_token.reset();
      if (close_first) pool.close();
    }
    // The jobs not yet begun are gone with what they held, and their job
    // never runs.
    EXPECT_TRUE(waiting_held.expired());
    {
      std::lock_guard lock(channel->mutex);
      channel->pool_gone = channel->released = true;
    }
    channel->changed.notify_all();
    // The thread ends on its own, touching nothing of the pool that is gone.
    ASSERT_TRUE(wait_until([] { return registered_named("pool-leave-test") == 0; }));
    std::lock_guard lock(channel->mutex);
    EXPECT_EQ(channel->reports, std::vector<std::string>{"after the pool: pool-leave-test"});
  }
}

TEST(WorkerPool, StartingAllAtOnceStartsEveryThreadBeforeAnyJobAndNoMoreAfter) {
  for (const auto on_close : {WorkerPool::OnClose::drop_waiting, WorkerPool::OnClose::leave_running}) {
    const bool leave = on_close == WorkerPool::OnClose::leave_running;
    SCOPED_TRACE(leave ? "leave" : "drop");
    const std::string prefix = leave ? "pool-all-leave-" : "pool-all-drop-";
    std::atomic<int> ran{0};
    {
      WorkerPool pool(3, prefix, on_close, true);
      pool.start_all();
      ASSERT_TRUE(wait_until([&] { return registered_named(prefix) == 3; }));
      for (int i = 0; i < 8; ++i) pool.submit([&ran] { ++ran; });
      ASSERT_TRUE(wait_until([&] { return ran.load() == 8; }));
      EXPECT_EQ(registered_named(prefix), 3u);
    }
    ASSERT_TRUE(wait_until([&] { return registered_named(prefix) == 0; }));
  }
}

TEST(WorkerPool, RunsAtMostItsThreadsAtOnceAndSurvivesAFailingJob) {
  constexpr int kThreads = 3, kJobs = 12;
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0, running = 0, most = 0, done = 0;
  std::vector<std::string> names;
  {
    WorkerPool pool(kThreads, "pool-test-", WorkerPool::OnClose::finish_waiting, true);
    for (int i = 0; i < kJobs; ++i)
      pool.submit([&, i] {
        std::unique_lock lock(mutex);
        ++entered, ++running;
        most = std::max(most, running);
        names.push_back(current_thread_name());
        changed.notify_all();
        // The first jobs wait for one another, so every thread is busy at once.
        changed.wait(lock, [&] { return entered >= kThreads; });
        --running, ++done;
        if (i % 4 == 1) throw std::runtime_error("a job's own failure");
      });
  }
  EXPECT_EQ(done, kJobs);
  EXPECT_EQ(most, kThreads);
  for (const std::string& name : names)
    EXPECT_TRUE(name == "pool-test-1" || name == "pool-test-2" || name == "pool-test-3") << name;
}

TEST(RunParts, RunsEveryPartOnceTheFirstHereAndRethrowsTheFirstFailure) {
  const struct {
    int parts;
    std::vector<int> failing;
    int reported;  // -1: none
  } cases[] = {
      {1, {}, -1}, {4, {}, -1}, {4, {3, 1}, 1}, {4, {0, 2}, 0}, {0, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    std::mutex mutex;
    std::vector<int> ran;
    std::thread::id first;
    const auto body = [&](int part) {
      {
        std::lock_guard lock(mutex);
        ran.push_back(part);
        if (part == 0) first = std::this_thread::get_id();
      }
      if (std::find(c.failing.begin(), c.failing.end(), part) != c.failing.end())
        throw std::runtime_error(std::to_string(part));
    };
    int reported = -1;
    try {
      run_parts(c.parts, "parts-test", body);
    } catch (const std::runtime_error& e) {
      reported = std::stoi(e.what());
    }
    EXPECT_EQ(reported, c.reported);
    std::sort(ran.begin(), ran.end());
    std::vector<int> all(static_cast<std::size_t>(std::max(1, c.parts)));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    EXPECT_EQ(ran, all);
    EXPECT_EQ(first, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace kestrune::platform
