// The Tk layer: words stay words, C++ failures never cross into Tcl, and the
// UI queue keeps draining after a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/x11_windows.h"
#include "ui/tk.h"

namespace kestrune::ui {
namespace {

TEST(UiQueue, DrainRunsAtMostMaxItemsAndSurvivesFailures) {
  UiQueue q;
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i)
    q.post([&ran, i] {
      ran.push_back(i);
      if (i == 1) throw std::runtime_error("boom");
    });
  int failures = 0;
  EXPECT_EQ(q.drain(3, std::chrono::milliseconds(1000), [&](std::exception_ptr) { ++failures; }), 3u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.drain(100, std::chrono::milliseconds(1000), nullptr), 2u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(UiQueue, ZeroBudgetStillRunsOneItem) {
  UiQueue q;
  int ran = 0;
  for (int i = 0; i < 3; ++i) q.post([&] { ++ran; });
  EXPECT_EQ(q.drain(100, std::chrono::milliseconds(0), nullptr), 1u);
  EXPECT_EQ(ran, 1);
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
  while (q.drain(100, std::chrono::milliseconds(25), nullptr) > 0) {
  }
  EXPECT_EQ(sum.load(), 4000);
}

class TkLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestrune::testing::display_available()) GTEST_SKIP() << "no display";
    Tk::Options o;
    o.withdraw = true;
    o.bare = true;
    tk_ = Tk::create(o);
    set_callback_error_handler([this](const std::string& text) { reported_.push_back(text); });
  }
  void TearDown() override { set_callback_error_handler([](const std::string&) {}); }
  std::unique_ptr<Tk> tk_;
  std::vector<std::string> reported_;
};

TEST_F(TkLayer, ClassNameAndWordsThatLookLikeScript) {
  EXPECT_EQ(tk_->eval({"winfo", "class", "."}), "KestruneAI");
  std::string hostile = "产品 [exit 3] $env(HOME) {unbalanced \\";
  EXPECT_EQ(tk_->eval({"set", "::x", hostile}), hostile);
  EXPECT_EQ(tk_->eval({"string", "length", hostile}), "36");
}

TEST_F(TkLayer, CallbackFailuresAreReportedAndSwallowed) {
  tk_->create_command("::t::cb", [](const std::vector<std::string>&) -> std::string {
    throw Error("回调失败");
  });
  EXPECT_EQ(tk_->eval({"::t::cb", "a"}), "");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0], "界面异常已拦截，软件继续运行：RuntimeError: 回调失败");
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

TEST_F(TkLayer, DrainTimerReArmsAfterAFailingItem) {
  UiQueue q;
  q.start_draining(*tk_, std::chrono::milliseconds(10), 100, std::chrono::milliseconds(25),
                   [](std::exception_ptr e) { report_callback_failure(e); });
  q.post([] { throw Error("第一项失败"); });
  bool second_ran = false;
  for (int i = 0; i < 500 && q.size() > 0; ++i) {
    tk_->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  q.post([&] { second_ran = true; });
  for (int i = 0; i < 500 && !second_ran; ++i) {
    tk_->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(second_ran);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("第一项失败"), std::string::npos);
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

}  // namespace
}  // namespace kestrune::ui
