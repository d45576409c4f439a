// The stall monitor against an injected clock.
#include <gtest/gtest.h>

#include "entry/ui_watchdog.h"
#include "support/test_support.h"

namespace kestrune::entry {
namespace {

namespace fs = std::filesystem;

// Drives StallMonitor with a clock that moves only when a test moves it, so stalls of a minute
// take no real time. stall() advances the clock in the monitor's own check steps and counts the
// reports, recover() sends the heartbeat that ends a stall, and log() reads what was written. The
// clock hook holds a pointer to this object, so a Clocked must not be copied or moved.
struct Clocked {
  // Declared before the monitor so that it already has its value if the monitor reads the clock
  // while being constructed.
  double now = 1000.0;
  fs::path dir;
  StallMonitor monitor;
  explicit Clocked(fs::path d)
      : dir(d),
        monitor(d, StallMonitor::Hooks{
                       [this] { return now; },
                       [] { return std::string("2026-12-17 08:00:00"); },
                       [] {
                         return std::vector<platform::ThreadStack>{{101, "MainThread", {"main", "Tk_MainLoop"}},
                                                                   {202, "worker", {"start_thread", "run"}}};
                       }}) {}

  // Lets `seconds` pass with the UI thread blocked: the diagnostics thread
  // looks every 5 s. Returns how many reports were due.
  int stall(double seconds) {
    int reports = 0;
    double end = now + seconds;
    // A check happens only if its whole step fits: 19.9 seconds give checks at 5, 10 and 15, while
    // 20 gives a fourth at exactly 20, the first that is due.
    while (now + StallMonitor::kCheckSeconds <= end) {
      now += StallMonitor::kCheckSeconds;
      reports += monitor.check() ? 1 : 0;
    }
    // Adds the remainder too short for another check, such as the last 4.9 of 19.9 seconds.
    now = end;
    return reports;
  }
  // The UI thread answers again.
  void recover() {
    now += 1;
    monitor.beat();
  }
  std::string log() const { return testing::read_file(dir / STALL_LOG_NAME); }
};

TEST(StallMonitor, ReportsOnlyStallsOfTwentySecondsAndOnceEach) {
  struct Case {
    double seconds;
    int reports;
  };
  // 90 seconds mean 18 checks but one report, because a stall stays reported until the next
  // heartbeat.
  for (const Case& c : std::vector<Case>{{12, 0}, {19.9, 0}, {20, 1}, {30, 1}, {90, 1}}) {
    SCOPED_TRACE(c.seconds);
    testing::TempDir dir;
    Clocked w(dir.path());
    EXPECT_EQ(w.stall(c.seconds), c.reports);
  }
}

TEST(StallMonitor, SecondStallAfterAHeartbeatIsReportedAgain) {
  testing::TempDir dir;
  Clocked w(dir.path());
  EXPECT_EQ(w.stall(30), 1);
  w.recover();
  EXPECT_EQ(w.stall(30), 1);
  std::string log = w.log();
  size_t first = log.find("界面20秒未响应");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("界面20秒未响应", first + 1), std::string::npos);
}

TEST(StallMonitor, ReportLayout) {
  testing::TempDir dir;
  Clocked w(dir.path());
  w.stall(25);
  // The heading names the 20 second limit, not the 25 seconds that passed.
  EXPECT_EQ(w.log(),
            "\r\n2026-12-17 08:00:00 界面20秒未响应\r\n"
            "Thread 101\r\n  main\r\n  Tk_MainLoop\r\n"
            "Thread 202\r\n  start_thread\r\n  run\r\n");
}

TEST(StallMonitor, RotatesOnlyAboveTwoMillionBytes) {
  // The two sizes sit on either side of the limit: exactly 2000000 bytes is still appended to, one
  // more byte rotates and replaces the older previous log.
  for (std::uintmax_t size : {std::uintmax_t{2000000}, std::uintmax_t{2000001}}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    testing::write_file(dir / STALL_LOG_NAME, std::string(size, 'x'));
    testing::write_file(dir / STALL_PREVIOUS_LOG_NAME, "older previous log");
    Clocked w(dir.path());
    w.stall(25);
    auto current = fs::file_size(dir / STALL_LOG_NAME);
    auto previous = fs::file_size(dir / STALL_PREVIOUS_LOG_NAME);
    if (size == 2000000) {
      EXPECT_GT(current, size);  // appended
      EXPECT_EQ(testing::read_file(dir / STALL_PREVIOUS_LOG_NAME), "older previous log");
    } else {
      EXPECT_EQ(previous, size);  // the big log became the previous one
      EXPECT_LT(current, 1000u);  // the report starts a new file
    }
  }
}

TEST(StallMonitor, UnwritableFolderDropsTheReportAndDoesNotRetry) {
  testing::TempDir dir;
  testing::write_file(dir / "blocker", "x");
  // The parent is a plain file, so the log folder cannot be created.
  Clocked w(dir / "blocker" / "日志");
  EXPECT_EQ(w.stall(25), 1);   // due, but nothing could be written
  EXPECT_EQ(w.stall(60), 0);   // the same stall is not reported again
  EXPECT_FALSE(fs::exists(dir / "blocker" / "日志"));
}

TEST(StallMonitor, LogFolderFollowsTheRoamingFolder) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("APPDATA", dir.path().string());
  EXPECT_EQ(ui_stall_log_dir(), dir.path() / "KestruneAI" / "日志");
  // An empty APPDATA counts as not set, and XDG_CONFIG_HOME is used instead.
  env.set("APPDATA", "").set("XDG_CONFIG_HOME", (dir / "cfg").string());
  EXPECT_EQ(ui_stall_log_dir(), dir / "cfg" / "KestruneAI" / "日志");
}

}  // namespace
}  // namespace kestrune::entry
