// The Tk layer: words stay words, C++ failures never cross into Tcl, the UI
// queue keeps its deadline, timers never outlive their interpreter, and no
// interpreter answers Tk's send.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"
#include "tk_fixture.h"
#include "ui/fonts.h"
#include "ui/tk.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that only moves when told to.
struct ManualClock {
  TimePoint now{};
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(UiQueue, DeadlineIsCheckedBeforeEveryItemTheFirstIncluded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_after_start;
    std::chrono::milliseconds each_item_takes;
    size_t max_items;
    size_t expect_ran;
  };
  const Case cases[] = {
      {"deadline already passed", -1ms, 0ms, 100, 0},
      {"deadline exactly now still runs", 0ms, 0ms, 100, 5},
      {"items run until the clock is past the deadline", 25ms, 10ms, 100, 3},
      {"an item that ends exactly at the deadline lets one more start", 20ms, 10ms, 100, 3},
      {"the cap holds within the budget", 25ms, 0ms, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    UiQueue q;
    size_t ran = 0;
    for (int i = 0; i < 5; ++i)
      q.post([&] {
        ++ran;
        clock.now += c.each_item_takes;
      });
    TimePoint deadline = clock.now + c.deadline_after_start;
    EXPECT_EQ(q.drain(c.max_items, deadline, nullptr, clock.fn()), c.expect_ran);
    EXPECT_EQ(ran, c.expect_ran);
    EXPECT_EQ(q.size(), 5 - c.expect_ran) << "what did not run stays queued";
  }
}

TEST(UiQueue, FailingItemsAreHandedOnAndTheRestRunsInOrder) {
  UiQueue q;
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i)
    q.post([&ran, i] {
      ran.push_back(i);
      if (i == 1) throw std::runtime_error("boom");
    });
  std::vector<std::string> failures;
  auto far = steady_now() + 1h;
  EXPECT_EQ(q.drain(3, far, [&](std::exception_ptr e) { failures.push_back(failure_text(e)); }), 3u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(failures, (std::vector<std::string>{"boom"}));
  EXPECT_EQ(q.drain(100, far, nullptr), 2u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(UiQueue, PostCallBindsItsArgumentsWhenQueued) {
  UiQueue q;
  std::vector<std::string> seen;
  std::string word = "前";
  q.post_call([&seen](const std::string& w, int n) { seen.push_back(w + std::to_string(n)); }, word, 1);
  q.post_call([&seen] { seen.push_back("无参数"); });
  word = "后";
  q.drain(100, steady_now() + 1h, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"前1", "无参数"}));
}

TEST(UiQueue, PostsFromManyThreadsAllArrive) {
  UiQueue q;
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) q.post([&] { sum += 1; });
    });
  for (auto& t : threads) t.join();
  while (q.drain(100, steady_now() + 25ms, nullptr) > 0) {
  }
  EXPECT_EQ(sum.load(), 4000);
}

class TkLayer : public BareTkTest {
 protected:
  void SetUp() override {
    BareTkTest::SetUp();
    if (IsSkipped()) return;
    set_callback_error_handler([this](std::exception_ptr e) { reported_.push_back(failure_text(e)); });
  }
  void TearDown() override { set_callback_error_handler({}); }
  template <class Condition>
  bool pump_until(Condition done, int rounds = 1000) {
    for (int i = 0; i < rounds && !done(); ++i) {
      tk_->update();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  std::vector<std::string> reported_;
};

TEST_F(TkLayer, ClassNameAndWordsThatLookLikeScript) {
  EXPECT_EQ(tk_->eval({"winfo", "class", "."}), "KestruneAI");
  std::string hostile = "产品 [exit 3] $env(HOME) {unbalanced \\";
  EXPECT_EQ(tk_->eval({"set", "::x", hostile}), hostile);
  EXPECT_EQ(tk_->eval({"string", "length", hostile}), "36");
}

// On a screen of about 96 dpi (Xvfb says 100) a point is as many pixels as
// at 96 dpi: a 10-point font is as tall against the layout's boxes as the
// layout was drawn for. Denser screens scale both together (see
// screen_density_test.cpp).
TEST_F(TkLayer, PointsArePinnedToTheNinetySixDpiRatio) {
  // Tk keeps the ratio as whole screen millimetres: near, not exact.
  EXPECT_NEAR(std::stod(tk_->eval({"tk", "scaling"})), 96.0 / 72.0, 0.005);
  EXPECT_EQ(tk_->eval({"winfo", "pixels", ".", "72p"}), "96");
}

TEST_F(TkLayer, CallbackFailuresReachTheHandlerAndAreSwallowed) {
  tk_->create_command("::t::cb", [](const std::vector<std::string>&) -> std::string { throw Error("回调失败"); });
  EXPECT_EQ(tk_->eval({"::t::cb", "a"}), "");
  tk_->after(0ms, [] { throw Error("定时器失败"); });
  EXPECT_TRUE(pump_until([&] { return reported_.size() == 2; }));
  EXPECT_EQ(reported_, (std::vector<std::string>{"回调失败", "定时器失败"}));
}

TEST_F(TkLayer, FunctionFailuresBecomeTclErrors) {
  tk_->create_command(
      "::t::fn", [](const std::vector<std::string>& a) -> std::string {
        if (a.empty()) throw Error("缺少参数");
        return a[0] + "!";
      },
      OnError::propagate);
  EXPECT_EQ(tk_->eval({"::t::fn", "好"}), "好!");
  EXPECT_EQ(tk_->eval({"catch", "::t::fn", "::msg"}), "1");
  EXPECT_EQ(tk_->eval({"set", "::msg"}), "缺少参数");
  EXPECT_THROW(tk_->eval({"::t::fn"}), TclError);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(TkLayer, RepeatGoesOnAfterAFailingRun) {
  int runs = 0;
  tk_->repeat(5ms, [&] {
    ++runs;
    if (runs == 1) throw Error("第一次失败");
  });
  EXPECT_TRUE(pump_until([&] { return runs >= 3; }));
  EXPECT_EQ(reported_, (std::vector<std::string>{"第一次失败"}));
}

TEST_F(TkLayer, RepeatEndsWithTheRootWindow) {
  int runs = 0;
  tk_->repeat(2ms, [&] { ++runs; });
  EXPECT_TRUE(pump_until([&] { return runs >= 1; }));
  tk_->eval({"destroy", "."});
  int after_close = runs;
  for (int i = 0; i < 30; ++i) {
    tk_->update();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(runs, after_close + 1);
}

TEST_F(TkLayer, TimersOfAnEndedInterpreterNeverRun) {
  // The closures below would touch freed memory if a timer outlived its Tk.
  auto counter = std::make_unique<int>(0);
  {
    auto other = bare_tk();
    other->after(1ms, [p = counter.get()] { ++*p; });
    other->repeat(1ms, [p = counter.get()] { ++*p; });
  }
  bool later = false;
  tk_->after(20ms, [&] { later = true; });
  EXPECT_TRUE(pump_until([&] { return later; }));
  EXPECT_EQ(*counter, 0);
}

// The display's registry lists every Tk client on it by name. On the shared
// display another test process may take the very name this one gave up, so
// the check runs on a display of its own.
TEST(TkRegistry, NoInterpreterKeepsTkSend) {
  static testing::PrivateDisplay display("640x480x24");
  KESTRUNE_NEED_DISPLAY(display.ok(), "no Xvfb");
  testing::EnvGuard env;
  env.set("DISPLAY", display.name());
  auto bare = bare_tk();
  Tk::Options with_setup;
  with_setup.withdraw = true;
  auto full = Tk::create(with_setup);
  for (Tk* tk : {bare.get(), full.get()}) {
    EXPECT_EQ(tk->eval({"info", "commands", "send"}), "");
    std::string me = tk->eval({"tk", "appname"});
    // Off the display's registry too: no other client can reach it by name.
    std::string listed = tk->eval({"winfo", "interps"});
    EXPECT_EQ(tk->eval({"lsearch", "-exact", listed, me}), "-1") << listed;
  }
}

// The installed-family check answers as Tk's own list of families does: exact
// names only, whatever the letter case, blanks or a longer name fontconfig
// would match on.
TEST_F(TkLayer, AFamilyIsInstalledExactlyWhenTkListsIt) {
  const std::string families = tk_->eval({"font", "families"});
  for (const char* name : {"Noto Sans CJK SC", "noto sans cjk sc", "NotoSansCJKSC", "Noto Sans CJK", "Noto Sans",
                           "DejaVu Sans", "Microsoft YaHei UI", "No Such Family Anywhere", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(font_family_listed(name), tk_->eval({"lsearch", "-exact", families, name}) != "-1");
  }
}

TEST_F(TkLayer, InterfaceFontFallsBackToTheCjkFamily) {
  std::string family = tk_->ui_font_family();
  std::string families = tk_->eval({"font", "families"});
  if (tk_->eval({"lsearch", "-exact", families, "Microsoft YaHei UI"}) == "-1") {
    EXPECT_EQ(family, "Noto Sans CJK SC");
    EXPECT_NE(tk_->eval({"lsearch", "-exact", families, "Noto Sans CJK SC"}), "-1")
        << "the CJK font package is missing";
  } else {
    EXPECT_EQ(family, "Microsoft YaHei UI");
  }
}

// Fonts named before "." first maps, by a style no widget draws with yet or
// by a widget, are not opened for holding until the window has shown itself:
// the start paid for every style's font. After the map they are held, and a
// font named from then on at once.
TEST_F(TkLayer, FontsNamedBeforeTheFirstMapAreHeldAfterIt) {
  const std::string family = tk_->ui_font_family();
  tk_->eval({"ttk::style", "configure", "Held.TLabel", "-font", Obj::list({family, 37})});
  tk_->eval({"label", ".held", "-font", Obj::list({family, 23, "bold"}), "-text", "字"});
  tk_->eval({"pack", ".held"});
  tk_->eval({"update", "idletasks"});
  EXPECT_EQ(held_font_count(*tk_), 0u) << "nothing held while withdrawn";
  tk_->eval({"wm", "deiconify", "."});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held_font_count(*tk_) < 2 && std::chrono::steady_clock::now() < deadline) tk_->eval({"update"});
  EXPECT_EQ(held_font_count(*tk_), 2u) << "the style's font and the label's, once mapped";
  tk_->eval({"ttk::style", "configure", "Later.TLabel", "-font", Obj::list({family, 41})});
  EXPECT_EQ(held_font_count(*tk_), 3u);
  tk_->eval({"ttk::style", "configure", "Again.TLabel", "-font", Obj::list({family, 37})});
  EXPECT_EQ(held_font_count(*tk_), 3u) << "a font held once is held once";
}

}  // namespace
}  // namespace kestrune::ui
