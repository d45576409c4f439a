/*
 * Checks named background threads, the capture of their stacks, a stop event and the processor
 * count against the live process. Threads register under a name; a capture then asks the
 * registered ones for their frames by signal and lists them by kernel thread id. The tests park
 * threads at known points with condition variables or promises, capture, and then let them go.
 * Daemon threads cannot be joined, so a test waits for their entry under /proc to vanish before it
 * relies on their end or lets go of what they use.
 */
#include "platform/threads.h"

#include <sched.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/processors.h"
#include "wait_until.h"

// Outside any anonymous namespace and never inlined, so that its name shows
// in a symbolized stack.
extern "C" __attribute__((noinline)) void kestrune_probe_blocked_in_distinctive_frame(
    std::mutex& m, std::condition_variable& cv, bool& entered, bool& release) {
  // The flag is set under the lock, and the lock is given up only inside cv.wait. Whoever sees
  // entered as true under the same mutex therefore knows that this thread is already waiting, with
  // this frame on its stack.
  std::unique_lock<std::mutex> lock(m);
  entered = true;
  cv.notify_all();
  cv.wait(lock, [&] { return release; });
  asm volatile("" ::: "memory");  // keeps the frame from becoming a tail call
}

// A second named frame around the blocked one, so that a test can check the order of frames and
// not just their presence.
extern "C" __attribute__((noinline)) void kestrune_probe_outer_frame(std::mutex& m, std::condition_variable& cv,
                                                                     bool& entered, bool& release) {
  kestrune_probe_blocked_in_distinctive_frame(m, cv, entered, release);
  asm volatile("" ::: "memory");
}

// Gives the capturing thread a recognizable frame of its own just outside
// capture_registered_stacks. The limit of 20 seconds is there for slow machines.
__attribute__((noinline)) std::vector<kestrune::platform::ThreadStack> kestrune_probe_capture_caller() {
  auto stacks = kestrune::platform::capture_registered_stacks(std::chrono::seconds(20));
  asm volatile("" ::: "memory");
  return stacks;
}

namespace kestrune::platform {
namespace {

using testing::wait_until;

// Walks the string character by character, taking the length from the lead byte: 界 is E7 95 8C,
// and E7 >> 4 is 0xE, so three bytes. A string cut inside a character fails because the length
// runs past the end, and one that starts inside a character fails because a continuation byte
// gives length 0.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Linux keeps a folder here for each live thread of the process, named by its kernel thread id,
// which is not the pthread_t.
bool thread_gone(long tid) { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// A worker parked inside the probe function until released.
class ParkedWorker {
 public:
  // Runs on the worker thread and returns only after release(). The object must outlive this call,
  // since the probe works on its members by reference.
  void body() { kestrune_probe_outer_frame(m_, cv_, entered_, release_); }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    // One condition variable serves both flags, so notify_all is used: waking a single waiter
    // could pick the wrong one.
    std::lock_guard<std::mutex> lock(m_);
    release_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, release_ = false;
};

TEST(DaemonThreads, OsNameIsCutAtACharacterBoundary) {
  struct Case {
    std::string name, os_name;
  };
  // Linux takes thread names of at most 15 bytes plus the terminator. With "ab" in front, four
  // 3-byte characters end at byte 14 and a fifth would end at 17, so 14 bytes stay; "abcd" and two
  // 4-byte characters make 12, and a third would make 16.
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"ui-stall-diagnostics", "ui-stall-diagno"},
      {"界面卡顿诊断ab", "界面卡顿诊"},    // 18+2 bytes: the cut falls after a whole character
      {"ab界面卡顿诊断", "ab界面卡顿"},    // the cut falls inside 诊
      {"abcd😀😀😀", "abcd😀😀"},           // inside a 4-byte character
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = os_thread_name(c.name);
    EXPECT_EQ(got, c.os_name);
    EXPECT_LE(got.size(), 15u);
    EXPECT_TRUE(valid_utf8(got));
  }
}

TEST(DaemonThreads, NamedAndRegisteredForTheirLifetime) {
  const std::string name = "ab界面卡顿诊断";  // 20 bytes
  ASSERT_EQ(name.size(), 20u);
  struct Seen {
    std::string full, os;
    long tid = 0;
  };
  std::promise<Seen> seen;
  std::promise<void> finish;
  // A shared_future can be copied, so the thread holds its own handle instead of a reference to
  // this one.
  auto finish_future = finish.get_future().share();
  spawn_daemon(name, [&seen, finish_future] {
    Seen s;
    s.full = current_thread_name();
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    s.os = buf;
    s.tid = current_thread_id();
    // Handing over the values first and then waiting keeps the thread alive while the test looks
    // for it in a capture.
    seen.set_value(s);
    finish_future.wait();
  });
  const Seen s = seen.get_future().get();
  EXPECT_EQ(s.full, name);
  EXPECT_EQ(s.os, "ab界面卡顿");
  EXPECT_TRUE(valid_utf8(s.os));
  EXPECT_NE(s.tid, current_thread_id());

  // Compares thread ids rather than names, so another thread of the same name could not pass for
  // this one.
  auto listed = [&] {
    auto stacks = capture_registered_stacks();
    return std::any_of(stacks.begin(), stacks.end(), [&](const ThreadStack& t) { return t.tid == s.tid; });
  };
  EXPECT_TRUE(listed());
  finish.set_value();
  // The thread has to be gone before the second look, as finish only lets it run on to its end.
  ASSERT_TRUE(wait_until([&] { return thread_gone(s.tid); }));
  EXPECT_FALSE(listed());
}

TEST(DaemonThreads, EscapingFailuresReachTheHookWithTheName) {
  struct Report {
    std::string name, what;
    long tid = 0;
  };
  std::mutex m;
  std::vector<Report> reports;
  std::condition_variable cv;
  set_thread_exception_hook([&](const std::string& name, std::exception_ptr e) {
    // The hook runs on the failing thread, so this id is the one whose end is awaited below.
    Report r{name, "", current_thread_id()};
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      r.what = ex.what();
    } catch (int v) {
      r.what = "int " + std::to_string(v);
    }
    {
      std::lock_guard<std::mutex> lock(m);
      reports.push_back(r);
    }
    cv.notify_all();
    throw std::runtime_error("the hook itself fails");  // must be swallowed
  });

  spawn_daemon("生成任务-worker-1", [] { throw std::runtime_error("图片生成失败"); });
  spawn_daemon("odd-failure", [] { throw 42; });
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits for both reports, since the two threads may fail in either order. After that no one
    // else touches the vector, and it can be sorted without the lock.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reports.size() == 2; }));
  }
  // Strings compare by unsigned bytes, so "odd-failure" (0x6F) sorts before the name that starts
  // with 生 (0xE7).
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.name < b.name; });
  EXPECT_EQ(reports[0].name, "odd-failure");
  EXPECT_EQ(reports[0].what, "int 42");
  EXPECT_EQ(reports[1].name, "生成任务-worker-1");
  EXPECT_EQ(reports[1].what, "图片生成失败");
  // Both threads end normally although the hook threw.
  for (const auto& r : reports) EXPECT_TRUE(wait_until([&] { return thread_gone(r.tid); }));
  // The hook refers to locals of this test and must not stay installed after it returns.
  set_thread_exception_hook(nullptr);
}

TEST(DaemonThreads, RegistrationOfOtherThreadsNests) {
  // A fresh thread starts without a name, whatever the test's main thread has registered. Each
  // registration puts the previous name back when its scope ends, down to the empty one.
  std::thread t([] {
    EXPECT_EQ(current_thread_name(), "");
    {
      ThreadRegistration outer("主线程");
      EXPECT_EQ(current_thread_name(), "主线程");
      {
        ThreadRegistration inner("内层");
        EXPECT_EQ(current_thread_name(), "内层");
      }
      EXPECT_EQ(current_thread_name(), "主线程");
    }
    EXPECT_EQ(current_thread_name(), "");
  });
  t.join();
}

TEST(ThreadStacks, ShowsABlockedWorkerInsideItsFunction) {
  ParkedWorker worker;
  std::promise<long> tid;
  spawn_daemon("stack-probe-worker", [&] {
    tid.set_value(current_thread_id());
    worker.body();
  });
  const long worker_tid = tid.get_future().get();
  // Without this the capture could come before the worker has reached the probe.
  worker.wait_entered();

  // Registers the calling thread too, so that the capture has to include the very thread that runs
  // it.
  ThreadRegistration me("stack-capture-caller");
  const auto stacks = kestrune_probe_capture_caller();
  worker.release();
  // The worker uses the local ParkedWorker and is not joined, so its end is awaited before the
  // object goes away.
  ASSERT_TRUE(wait_until([&] { return thread_gone(worker_tid); }));

  auto find = [&](long t) { return std::find_if(stacks.begin(), stacks.end(), [&](auto& s) { return s.tid == t; }); };
  // Gives the position of the first frame containing the text, or -1, which is smaller than any
  // real position.
  auto index_of = [](const std::vector<std::string>& frames, const std::string& needle) {
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].find(needle) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };

  auto w = find(worker_tid);
  ASSERT_NE(w, stacks.end());
  EXPECT_EQ(w->name, "stack-probe-worker");
  const long probe = index_of(w->frames, "kestrune_probe_blocked_in_distinctive_frame");
  EXPECT_GE(probe, 0) << ::testing::PrintToString(w->frames);
  // Outermost first.
  EXPECT_GT(probe, index_of(w->frames, "kestrune_probe_outer_frame")) << ::testing::PrintToString(w->frames);

  auto self = find(current_thread_id());
  ASSERT_NE(self, stacks.end());
  EXPECT_EQ(self->name, "stack-capture-caller");
  const long body = index_of(self->frames, "kestrune_probe_capture_caller");
  const long capture = index_of(self->frames, "capture_registered_stacks");
  EXPECT_GE(body, 0) << ::testing::PrintToString(self->frames);
  // As body is at least 0, this also fails when the capture's own frame is missing.
  EXPECT_GT(capture, body);
  EXPECT_EQ(std::count_if(stacks.begin(), stacks.end(), [&](auto& s) { return s.tid == current_thread_id(); }), 1);
}

TEST(ThreadStacks, SilentThreadsAreListedWithoutFramesAndEndedOnesSkipped) {
  // A thread that blocks the capture signal cannot answer.
  std::mutex m;
  std::condition_variable cv;
  // One number under the mutex drives both sides: the silent thread sets 1 and 3, the test sets 2
  // and 4, and each waits for the other's step.
  int phase = 0;  // 0 start, 1 registered and blocked, 2 unblock, 3 unblocked, 4 finish
  long silent_tid = 0;
  std::thread silent([&] {
    sigset_t set;
    sigemptyset(&set);
    // Blocked before registering, so there is no moment in which the thread is listed and could
    // still answer.
    sigaddset(&set, SIGRTMIN + 3);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ThreadRegistration reg("silent-worker");
    std::unique_lock<std::mutex> lock(m);
    silent_tid = current_thread_id();
    phase = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return phase == 2; });
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the late signal arrives here
    phase = 3;
    cv.notify_all();
    cv.wait(lock, [&] { return phase == 4; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return phase == 1; });
  }

  // A registration left behind by a thread that has ended.
  static auto* left_behind = new std::vector<ThreadRegistration*>;  // kept reachable, never run
  long ended_tid = 0;
  std::thread ended([&] {
    // Never deleted, so the registration is still in place when its thread ends.
    left_behind->push_back(new ThreadRegistration("ended-worker"));
    ended_tid = current_thread_id();
  });
  ended.join();
  // join() can return a little before the kernel drops the thread's entry under /proc.
  ASSERT_TRUE(wait_until([&] { return thread_gone(ended_tid); }));

  // The silent thread cannot answer, so a short limit keeps this capture from taking long.
  auto stacks = capture_registered_stacks(std::chrono::milliseconds(100));
  // Holds stacks by reference, so after the assignment further down the same lambda searches the
  // new capture.
  auto find = [&](long t) { return std::find_if(stacks.begin(), stacks.end(), [&](auto& s) { return s.tid == t; }); };
  ASSERT_NE(find(silent_tid), stacks.end());
  EXPECT_EQ(find(silent_tid)->name, "silent-worker");
  EXPECT_TRUE(find(silent_tid)->frames.empty());
  EXPECT_EQ(find(ended_tid), stacks.end());

  // Once it takes signals again, the stale request does no harm and the next
  // capture sees it.
  {
    std::unique_lock<std::mutex> lock(m);
    phase = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return phase == 3; });
  }
  stacks = capture_registered_stacks(std::chrono::seconds(20));
  ASSERT_NE(find(silent_tid), stacks.end());
  EXPECT_FALSE(find(silent_tid)->frames.empty());
  {
    std::lock_guard<std::mutex> lock(m);
    phase = 4;
    cv.notify_all();
  }
  silent.join();
}

// Three threads capture five times each while four workers spin, so captures overlap. Every one of
// the 15 must bring frames for all four workers; an answer lost or given to the wrong capture
// would lower the count.
TEST(ThreadStacks, ManyConcurrentCapturesStaySound) {
  constexpr int kWorkers = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      ThreadRegistration reg("busy-" + std::to_string(i));
      running.fetch_add(1);
      unsigned long spin = 0;
      while (!stop.load()) {
        ++spin;
        // Tells the compiler that spin is used and changed here, so it keeps the counting in the
        // loop.
        asm volatile("" : "+r"(spin));
      }
    });
  }
  ASSERT_TRUE(wait_until([&] { return running.load() == kWorkers; }));
  std::vector<std::thread> capturers;
  std::atomic<int> complete{0};
  for (int i = 0; i < 3; ++i) {
    capturers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto stacks = capture_registered_stacks(std::chrono::seconds(20));
        int busy = 0;
        for (const auto& s : stacks)
          if (s.name.rfind("busy-", 0) == 0 && !s.frames.empty()) ++busy;
        if (busy == kWorkers) complete.fetch_add(1);
      }
    });
  }
  for (auto& t : capturers) t.join();
  // Set only after the capturers are joined, so the workers are alive for each capture.
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(complete.load(), 15);
}

}  // namespace
}  // namespace kestrune::platform

TEST(StopEvent, WakesEveryWaiterAtOnceAndStaysSet) {
  kestrune::platform::StopEvent stop;
  EXPECT_FALSE(stop.is_set());
  // An event that is not set makes the wait run out and return false.
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1)));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // The wait is far longer than the test should take, so a true result means set() ended it. A
      // thread that gets here only after set() counts as well, because the event stays set.
      if (stop.wait_for(std::chrono::minutes(5))) {
        ++woken;
      }
    });
  }
  stop.set();
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(stop.is_set());
  EXPECT_TRUE(stop.wait_for(std::chrono::milliseconds(0)));
}

// A pool sized by the machine's processor count would run more threads than a
// container or `taskset` leaves it processors: the count is the mask's.
TEST(UsableProcessors, AreThoseOfTheThreadsAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Holds processor numbers, which need not start at 0 or be adjacent: a mask of 2 and 5 gives {2,
  // 5}, and the run for one processor then picks 2.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(kestrune::platform::usable_processors(), allowed.size());
  for (const std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    // A machine that allows one processor can check only the first size.
    if (wanted > allowed.size()) continue;
    unsigned seen = 0;
    // On a thread of its own, so the test's other threads keep their mask.
    std::thread confined([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(allowed[i], &some);
      // If the mask cannot be set, seen stays 0 and the comparison below fails instead of passing
      // on the old mask.
      if (pthread_setaffinity_np(pthread_self(), sizeof some, &some) == 0) seen = kestrune::platform::usable_processors();
    });
    confined.join();
    EXPECT_EQ(seen, wanted);
  }
}
