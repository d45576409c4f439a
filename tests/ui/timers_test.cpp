// Cancellable timers: Tcl's `after` under the real event loop, and the
// manual timers the GUI tests run by hand.
#include "ui/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tk_fixture.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;

// Runs the timers against the real interpreter in tk_. Nothing fires by itself: a body runs only
// while the event loop is turned, so the tests arm timers, pump, and then compare what was
// recorded.
class TclTimersTest : public BareTkTest {
 protected:
  // Turns the loop for the whole span and never returns early, so 50ms leaves ample room for
  // timers of 1 or 2ms.
  void pump(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      tk_->update();
      std::this_thread::sleep_for(2ms);
    }
  }
};

TEST_F(TclTimersTest, RunOnceUnlessCancelledAndNeverAfterTheirOwnerEnds) {
  std::vector<std::string> ran;
  {
    TclTimers timers(*tk_);
    const TimerId a = timers.after(1ms, [&] { ran.push_back("a"); });
    const TimerId b = timers.after(1ms, [&] { ran.push_back("b"); });
    timers.after_idle([&] { ran.push_back("idle"); });
    EXPECT_NE(a, b);
    EXPECT_EQ(timers.pending(), 3u);
    timers.cancel(b);
    timers.cancel(b);
    timers.cancel(0);
    pump(50ms);
    // A 1ms timer and an idle job have no fixed order between them, so the record is sorted before
    // comparing.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "idle"}));
    EXPECT_EQ(timers.pending(), 0u);
    timers.cancel(a);  // already ran: no harm
    // A body may arm and cancel timers of its own owner.
    TimerId next = 0;
    timers.after(1ms, [&] { next = timers.after(1ms, [&] { ran.push_back("again"); }); });
    pump(50ms);
    EXPECT_NE(next, 0u);
    EXPECT_EQ(ran.back(), "again");
    timers.after(1ms, [&] { ran.push_back("late"); });
    const std::string pending = tk_->eval({"after", "info"});
    EXPECT_FALSE(pending.empty());
  }
  // The record was declared outside the block, so a "late" body that survived its owner would show
  // up here.
  pump(50ms);
  EXPECT_EQ(ran.back(), "again") << "the ended owner cancelled its pending timer";
  EXPECT_EQ(tk_->eval({"after", "info"}), "");
}

TEST_F(TclTimersTest, AFailingBodyIsReportedAndTheOthersRun) {
  std::vector<std::string> failures;
  set_callback_error_handler([&](std::exception_ptr) { failures.push_back("failed"); });
  TclTimers timers(*tk_);
  int ran = 0;
  timers.after(1ms, [] { throw Error("计时失败"); });
  timers.after(2ms, [&] { ++ran; });
  pump(50ms);
  // The handler holds a reference to the local failures, so it is taken off before that vector
  // goes away.
  set_callback_error_handler({});
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST(ManualTimers, RunWhatIsPendingInOrderAndRecordCancels) {
  ManualTimers timers;
  std::vector<int> ran;
  const TimerId a = timers.after(100ms, [&] { ran.push_back(1); });
  const TimerId b = timers.after_idle([&] { ran.push_back(2); });
  timers.after(5ms, [&] {
    ran.push_back(3);
    timers.after(1ms, [&] { ran.push_back(4); });
  });
  timers.cancel(b);
  EXPECT_EQ(timers.pending().size(), 2u);
  EXPECT_EQ(timers.pending()[0].id, a);
  EXPECT_EQ(timers.pending()[0].delay, 100ms);
  // Arming order decides, not delay: the 100ms timer runs before the 5ms one, giving 1 then 3, and
  // the cancelled b is skipped.
  EXPECT_EQ(timers.run_pending(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(timers.pending().size(), 1u) << "armed meanwhile: waits for the next call";
  EXPECT_FALSE(timers.run(a));
  EXPECT_EQ(timers.cancelled(), (std::vector<TimerId>{b}));
}

}  // namespace
}  // namespace kestrune::ui
