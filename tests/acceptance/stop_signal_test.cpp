// The driven program told to stop by the system (a logout's SIGTERM or
// SIGHUP, Ctrl+C's SIGINT) closes as its close button does, asking nothing:
// with three paid replies held at the loopback provider, the run sends
// nothing more, the process stays until the replies are in and every result
// is on disk, then ends normally. A second signal meanwhile ends it at once;
// an idle program ends on the first one with a normal close.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "acceptance/held_image_batch.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStoppedPhotos = 6;
constexpr int kConcurrency = 3;
constexpr std::string_view kWaitLine = "收到系统的关闭请求";

class StopSignal : public testing::HeldImageBatchTest {
 protected:
  StopSignal() : HeldImageBatchTest(kStoppedPhotos, kConcurrency, "sk-acceptance-stop-signal") {}

  // Results only: the run's records and the photos of the products it never
  // sent ("未完成图片") lie beside them.
  size_t results_on_disk() {
    size_t n = 0;
    for (const fs::path &p : testing::files_under(output())) {
      bool result = p.extension() == ".png";
      for (const auto &part : fs::relative(p, output()))
        if (part.string().starts_with("未完成图片") || part.string() == "KestruneAI任务记录") result = false;
      n += result ? 1 : 0;
    }
    return n;
  }
  std::string log_text() { return run_.drive("log").value_or("(no driver answered)"); }
  // Starts the run and waits until its first requests are all held.
  pid_t start_run_with_replies_held() {
    write_setup();
    const pid_t pid = run_.start();
    if (!run_.wait_window(60000)) return -1;
    if (run_.drive("press start_btn", 30s) != "ok") return -1;
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end && held_.held() < static_cast<size_t>(kConcurrency)) std::this_thread::sleep_for(20ms);
    return held_.held() == static_cast<size_t>(kConcurrency) ? pid : -1;
  }
  // Waits until the window's log says the signal started the wait.
  bool wait_for_close_wait(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (log_text().find(kWaitLine) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(StopSignal, DuringARunWaitsForThePaidRepliesAndSendsNothingMore) {
  ASSERT_TRUE(run_.display_ok());
  const pid_t pid = start_run_with_replies_held();
  ASSERT_GT(pid, 0) << log_text();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_close_wait(60s)) << log_text();
  // Still there while the replies are on their way.
  EXPECT_EQ(run_.wait_exit(pid, 0ms), -1);
  EXPECT_EQ(results_on_disk(), 0u);

  held_.open();
  EXPECT_EQ(run_.wait_exit(pid, 120s), 0);
  EXPECT_EQ(results_on_disk(), static_cast<size_t>(kConcurrency));
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), static_cast<size_t>(kConcurrency));
}

TEST_F(StopSignal, ASecondSignalDuringTheWaitEndsTheProgramAtOnce) {
  ASSERT_TRUE(run_.display_ok());
  const pid_t pid = start_run_with_replies_held();
  ASSERT_GT(pid, 0) << log_text();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_close_wait(60s)) << log_text();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(run_.wait_exit(pid, 60s), 128 + SIGTERM);
  EXPECT_EQ(results_on_disk(), 0u);
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), static_cast<size_t>(kConcurrency));
}

TEST_F(StopSignal, AnIdleProgramClosesNormallyOnEachStopSignal) {
  ASSERT_TRUE(run_.display_ok());
  write_setup();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    const pid_t pid = run_.start();
    ASSERT_TRUE(run_.wait_window(60000)) << "the program showed no window";
    ASSERT_TRUE(testing::wait_driven_idle(run_, 60s)) << log_text();
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(run_.wait_exit(pid, 60s), 0);
  }
  EXPECT_EQ(fake_.post_count(), 0u);
}

}  // namespace
}  // namespace kestrune
