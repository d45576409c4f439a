// The one pool the program's workers share: how many run at once, in which
// order, what closing does to the jobs still waiting, and how the parts of one
// piece of work report their failures.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "support/gate.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::Gate;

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
