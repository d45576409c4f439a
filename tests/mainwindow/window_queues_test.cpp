// The drain tick on a clock the test moves: one deadline for both phases,
// the caps, order across ticks, failures isolated, and a tick that always
// arms the next one first.
#include <gtest/gtest.h>

#include <thread>

#include "mainwindow/window_names.h"
#include "mainwindow/window_queues.h"
#include "records/client_messages.h"
#include "ui/variables.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct RecordingPane : LogPane {
  std::vector<std::string> lines;
  int scrolls = 0;
  bool fail_append = false, fail_scroll = false;
  void append(const std::string& line) override {
    // Thrown before the push, so a refused line never shows up in lines.
    if (fail_append) throw Error("日志框失败");
    lines.push_back(line);
  }
  void scroll_to_end() override {
    if (fail_scroll) throw Error("滚动失败");
    ++scrolls;
  }
};

// A store whose writes can be made to fail (the counter label).
struct FailingStore : ui::MemoryVariableStore {
  bool fail = false;
  void set(std::string_view name, std::string_view value) override {
    if (fail) throw Error("标签失败");
    // The qualified name reaches the base store; a plain set() here would call itself without end.
    ui::MemoryVariableStore::set(name, value);
  }
};

class Drain : public ::testing::Test {
 public:
  Drain()
      : queues_(WindowQueues::Seams{
            .pane = &pane_,
            .variables = &store_,
            .maybe_prompt_pending_update =
                [this] {
                  ++offers_;
                  if (fail_offer_) throw Error("更新提示失败");
                },
            .schedule =
                [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                  delays_.push_back(delay);
                  pending_.push_back(std::move(fn));
                },
            .clock = [this] { return now_; },
        }) {}

  // Runs the armed tick as the timer would, failures reaching the caller.
  void fire() {
    // A failed ASSERT leaves only fire(), not the calling test. It fails when start() has not
    // armed a tick yet.
    ASSERT_FALSE(pending_.empty());
    // Taken out of the vector before the call, because the tick pushes its successor into the same
    // vector; running it in place could have it moved or freed while it executes.
    auto fn = std::move(pending_.front());
    pending_.erase(pending_.begin());
    fn();
  }
  // Lines without their "[HH:MM:SS] " stamp and line feed.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // The stamp takes 11 characters and the line feed one, so the text is size minus 12 characters
    // from index 11. A line shorter than 11 would make substr throw.
    for (const auto& l : pane_.lines) out.push_back(l.substr(11, l.size() - 12));
    return out;
  }

  RecordingPane pane_;
  FailingStore store_;
  int offers_ = 0;
  bool fail_offer_ = false;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> pending_;
  std::chrono::steady_clock::time_point now_{};
  // Declared last, so it is built after the pane, store, clock and vectors its seams refer to, and
  // destroyed before them.
  WindowQueues queues_;
};

TEST_F(Drain, LogLinesCarryTheTimeAndPublicWordingAndEmptyOnesVanish) {
  queues_.log("第一行");
  queues_.log("");
  queues_.log("   ");
  EXPECT_EQ(queues_.log_queue().size(), 1u);
  queues_.start();
  fire();
  ASSERT_EQ(pane_.lines.size(), 1u);
  const std::string& line = pane_.lines[0];
  // Sizes count bytes, not characters: 11 for the stamp, the bytes of the text, and 1 for the line
  // feed.
  ASSERT_EQ(line.size(), 11 + std::string("第一行").size() + 1);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line.substr(9, 2), "] ");
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(texts(), (std::vector<std::string>{"第一行"}));
}

TEST_F(Drain, QueuedCallsRunInOrderWithTheirArguments) {
  std::vector<std::string> calls;
  std::thread worker([&] {
    queues_.queue_ui([&calls] { calls.push_back("无参数"); });
    // The arguments travel with the call and are handed over when the tick runs it, giving "1x".
    queues_.queue_ui([&calls](int n, const std::string& s) { calls.push_back(std::to_string(n) + s); }, 1, "x");
  });
  // Joined before the size check and the tick, so both calls are known to be queued. The calls
  // themselves run in fire(), on the test's thread.
  worker.join();
  EXPECT_EQ(queues_.ui_queue().size(), 2u) << "exactly one item per call";
  queues_.start();
  fire();
  EXPECT_EQ(calls, (std::vector<std::string>{"无参数", "1x"}));
}

TEST_F(Drain, OneDeadlineForBothPhasesAndNothingStartsAfterIt) {
  std::vector<int> started;
  for (int i = 0; i < 5; ++i)
    queues_.queue_ui([this, &started, i] {
      started.push_back(i);
      // Each call costs 10 ms of test time, which makes the cut-off exact without any sleeping.
      now_ += 10ms;
    });
  queues_.log("等下一轮");
  queues_.start();
  fire();
  // 0 ms, 10 ms and 20 ms are within the 25 ms; at 30 ms nothing more starts,
  // the log phase included.
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(pane_.lines.empty());
  EXPECT_EQ(pane_.scrolls, 1) << "the pane is scrolled on every tick";
  EXPECT_EQ(offers_, 1);
  fire();
  // The second tick gets a fresh deadline: it starts at 30 ms, calls 3 and 4 bring the clock to 50
  // ms, and 20 ms used still leaves room for the log line.
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"等下一轮"}));
}

// The clock stands still here, so only the caps end a phase: at most 100 calls and 200 lines a
// tick. The 250 calls need three ticks and the 1000 lines five, and the remaining ticks show
// nothing.
TEST_F(Drain, CapsPerTickAndOrderAcrossTicks) {
  int calls = 0;
  for (int i = 0; i < 250; ++i) queues_.queue_ui([&calls] { ++calls; });
  for (int i = 0; i < 1000; ++i) queues_.log("行" + std::to_string(i));
  queues_.start();
  std::vector<size_t> per_tick;
  for (int tick = 0; tick < 8; ++tick) {
    size_t before = pane_.lines.size();
    fire();
    per_tick.push_back(pane_.lines.size() - before);
    if (tick == 0) {
      EXPECT_EQ(calls, 100);
    }
  }
  EXPECT_EQ(calls, 250);
  EXPECT_EQ(per_tick, (std::vector<size_t>{200, 200, 200, 200, 200, 0, 0, 0}));
  auto t = texts();
  ASSERT_EQ(t.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(t[i], "行" + std::to_string(i));
}

TEST_F(Drain, AThrowingCallIsIsolatedWithItsLine) {
  std::vector<int> ran;
  queues_.queue_ui([&ran] { ran.push_back(1); });
  queues_.queue_ui([] { throw Error("按钮已不存在"); });
  queues_.queue_ui([&ran] { ran.push_back(3); });
  queues_.start();
  fire();
  // The call after the throwing one still runs in the same tick.
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // The line goes through the log like any other, in public wording.
  EXPECT_EQ(texts(), (std::vector<std::string>{public_display_text("界面更新失败，已忽略：按钮已不存在")}))
      << "shown in the same tick";
}

TEST_F(Drain, BackgroundCounterNeverBelowZeroAndOtherKindsDropped) {
  struct Step {
    const char* kind;
    long long amount;
    long long expect;
  };
  // Traced from zero: 1 gives 1, then -3 would give -2 and is held at 0, the bgset step is
  // dropped, 2 gives 2, and 0 leaves it there.
  const Step steps[] = {{"bgdelta", 1, 1}, {"bgdelta", -3, 0}, {"bgset", 7, 0}, {"bgdelta", 2, 2}, {"bgdelta", 0, 2}};
  queues_.start();
  for (const auto& s : steps) {
    queues_.post_counter(s.kind, s.amount);
    fire();
    EXPECT_EQ(queues_.background_waiting_count(), s.expect) << s.kind << " " << s.amount;
  }
  EXPECT_EQ(store_.get(window_names::BACKGROUND_WAITING_VAR), "后台等待：2");
  EXPECT_TRUE(pane_.lines.empty());
  EXPECT_EQ(queues_.log_queue().size(), 0u);
}

TEST_F(Drain, ReArmedAfterAFailureInEachStep) {
  struct Case {
    const char* step;
    std::function<void(Drain&)> arrange;
  };
  const Case cases[] = {
      {"a queued call", [](Drain& d) { d.queues_.queue_ui([] { throw Error("调用失败"); }); }},
      {"the pane", [](Drain& d) {
         d.pane_.fail_append = true;
         d.queues_.log("一行");
       }},
      {"the counter label", [](Drain& d) {
         d.store_.fail = true;
         d.queues_.post_counter("bgdelta", 1);
       }},
      {"the scroll", [](Drain& d) { d.pane_.fail_scroll = true; }},
      {"the update offer", [](Drain& d) { d.fail_offer_ = true; }},
  };
  queues_.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Cleared for each case, so that only the step under test fails.
    pane_.fail_append = pane_.fail_scroll = store_.fail = fail_offer_ = false;
    c.arrange(*this);
    try {
      fire();
    } catch (const Error&) {
      // Reaches the window's callback handler in the program.
    }
    // fire() removed the tick it ran, so the one entry left was armed by that tick, even when the
    // failure escaped from it.
    ASSERT_EQ(pending_.size(), 1u) << "the next tick is armed";
    EXPECT_EQ(delays_.back(), 150ms);
  }
}

}  // namespace
}  // namespace kestrune
