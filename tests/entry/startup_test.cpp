// The start-up sequence's order, refusals and exit statuses, with each
// neighbouring step replaced by a recorder.
#include <gtest/gtest.h>

#include "core/error.h"
#include "entry/crash_log.h"
#include "entry/launch.h"
#include "service/updater.h"
#include "support/test_support.h"

namespace kestrune::entry {
namespace {

// Runs the start-up sequence and the crash path with recorders in place of the neighbouring steps,
// so no window, network or lock is needed. Recorder::steps builds the callbacks for run_main, and
// CrashRecorder::steps does the same for crash_path; each callback writes back into its recorder.
// A test arranges the outcomes, makes the run, then compares the call order, the boxes and the
// exit status. The recorder must outlive the steps taken from it, because the callbacks hold a
// pointer to it.
struct Shown {
  std::string title, message;
  ui::Icon icon;
};

// The three flags and functions that decide outcomes default to a start that succeeds without a
// configured service; a test changes just the one it is about. They are read when a step runs, not
// when steps() is called, so they may also be set in between.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<Shown> boxes;
  std::vector<std::string> daemons;
  bool instance_ok = true;
  bool enabled = false;
  std::function<void()> gate = [] {};
  std::function<bool()> credentials = [] { return true; };
  std::function<void()> window = [] {};

  // The display steps and the leftover sweep are not set here, and run_main has to get through
  // without them. Tests about those steps fill them in on the returned value.
  StartupSteps steps(std::vector<std::string> args = {}) {
    StartupSteps s;
    s.runtime_dir = "/nonexistent-runtime";
    s.executable = "/nonexistent-runtime/kestruneai";
    s.args = std::move(args);
    s.configure_runtime_paths = [this](const std::filesystem::path&) { calls.push_back("paths"); };
    s.install_message_box_filter = [this] { calls.push_back("filter"); };
    s.acquire_single_instance = [this] { calls.push_back("instance"); return instance_ok; };
    s.load_secret_store_keys = [this] { calls.push_back("secrets"); };
    // The name is recorded before the configurable part runs, so a step that throws still appears
    // in the calls.
    s.enforce_minimum_client_version = [this] { calls.push_back("gate"); gate(); };
    s.server_enabled = [this] { calls.push_back("enabled?"); return enabled; };
    s.install_runtime_credentials = [this](bool force) {
      calls.push_back(force ? "credentials(force)" : "credentials");
      return credentials();
    };
    s.install_thread_exception_hook = [this] { calls.push_back("hook"); };
    s.open_native_fault_log = [this] { calls.push_back("faultlog"); };
    // Building the window and running it are two events: "window" is recorded here, "mainloop"
    // only when run_main calls the returned function.
    s.make_main_window = [this] {
      calls.push_back("window");
      window();
      return std::function<void()>([this] { calls.push_back("mainloop"); });
    };
    // Runs the body at once on the calling thread instead of starting one. That makes the order
    // repeatable: "daemon:secret-store" is directly followed by "secrets".
    s.spawn_daemon = [this](std::string name, std::function<void()> body) {
      calls.push_back("daemon:" + name);
      daemons.push_back(name);
      body();
    };
    s.sync_desktop_shortcuts = [this](const std::filesystem::path& exe) {
      calls.push_back("sync:" + exe.filename().string());
      // Fails on purpose in every run that reaches it, so the successful starts also prove that a
      // shortcut failure neither ends the program nor opens a box.
      throw Error("桌面快捷方式同步失败");
    };
    s.show_message = [this](const std::string& t, const std::string& m, ui::Icon i) { boxes.push_back({t, m, i}); };
    return s;
  }
};

using Calls = std::vector<std::string>;

TEST(StartupSequence, RunsEveryStepInItsFixedOrder) {
  Recorder r;
  EXPECT_EQ(run_main(r.steps()), 0);
  // The service is not enabled by default, so "enabled?" is followed by "hook" with no credentials
  // call between them.
  EXPECT_EQ(r.calls, (Calls{"paths", "filter", "instance", "daemon:secret-store", "secrets", "gate", "enabled?",
                            "hook", "faultlog", "window", "daemon:desktop-shortcut", "sync:kestruneai", "mainloop"}));
  EXPECT_TRUE(r.boxes.empty());
}

// Whether a window can be shown is asked once the refusals that need none
// have passed: without a display the start says so on standard error and ends
// with status 1, before any box or crash path; only the keys' lookup has begun.
TEST(StartupSequence, NoDisplayEndsBeforeTheWindowWithItsSentenceOnStandardError) {
  for (const bool reachable : {true, false}) {
    Recorder r;
    StartupSteps s = r.steps();
    s.prepare_display = [&r] { r.calls.push_back("prepare display"); };
    s.display_reachable = [&r, reachable] {
      r.calls.push_back("display?");
      return reachable;
    };
    ::testing::internal::CaptureStderr();
    const int status = run_main(s);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const Calls before{"paths",   "prepare display", "filter", "instance", "daemon:secret-store",
                       "secrets", "gate",            "enabled?", "display?"};
    // Has to be an ASSERT: with fewer calls than expected, the slice below would run past the end
    // of the vector.
    ASSERT_GE(r.calls.size(), before.size());
    // Both cases share this beginning. With a display the next call is "hook"; without one the
    // list must end here.
    EXPECT_EQ(Calls(r.calls.begin(), r.calls.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
    if (reachable) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(r.calls[before.size()], "hook");
      EXPECT_EQ(said.find(NO_DISPLAY_MESSAGE), std::string::npos) << said;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(r.calls, before);
      // Compared as a whole, so any further output on standard error fails the test too.
      EXPECT_EQ(said, "KestruneAI：" + std::string(NO_DISPLAY_MESSAGE) + "\n");
    }
    EXPECT_TRUE(r.boxes.empty());
    if (!reachable) {
      EXPECT_EQ(r.daemons, (Calls{"secret-store"}));
    }
  }
}

// What killed processes left is swept on a daemon thread of its own, started
// before the window is built, so the Tk thread never waits for it.
TEST(StartupSequence, LeftoversAreSweptOffTheTkThread) {
  Recorder r;
  StartupSteps s = r.steps();
  s.remove_leftovers = [&r] { r.calls.push_back("sweep"); };
  EXPECT_EQ(run_main(s), 0);
  // The sweep belongs after the fault log and before the window.
  EXPECT_EQ(r.calls, (Calls{"paths", "filter", "instance", "daemon:secret-store", "secrets", "gate", "enabled?",
                            "hook", "faultlog", "daemon:leftover-sweep", "sweep", "window", "daemon:desktop-shortcut",
                            "sync:kestruneai", "mainloop"}));
  EXPECT_FALSE(default_startup_steps({}).remove_leftovers == nullptr);
  // The secret store is asked on a daemon thread right after the
  // single-instance lock (a second copy asks it nothing, see the refusals
  // below), by the program's own steps.
  EXPECT_FALSE(default_startup_steps({}).load_secret_store_keys == nullptr);
}

TEST(StartupSequence, UpdatedStartSkipsTheDesktopLauncher) {
  Recorder r;
  // The flag is found behind another argument, but only as a whole word: "--updated-later" below
  // still gets the shortcut step.
  EXPECT_EQ(run_main(r.steps({"--foo", "--updated"})), 0);
  EXPECT_EQ(r.daemons, (Calls{"secret-store"}));
  Recorder other;
  EXPECT_EQ(run_main(other.steps({"--updated-later"})), 0);
  EXPECT_EQ(other.daemons, (Calls{"secret-store", "desktop-shortcut"}));
}

TEST(StartupSequence, ConfiguredServiceFetchesCredentialsWithForcedRefresh) {
  Recorder r;
  r.enabled = true;
  EXPECT_EQ(run_main(r.steps()), 0);
  // The seven calls from "paths" to "enabled?" take indexes 0 to 6, so the credentials come at 7,
  // and with the forced refresh.
  EXPECT_EQ(r.calls[7], "credentials(force)");
  EXPECT_EQ(r.calls.back(), "mainloop");
}

TEST(StartupSequence, RefusalsEndWithStatusZeroAndTheirBoxes) {
  // Each row's list of calls ends at the step that refused, which shows that nothing after it ran.
  // A refusal is an orderly end, hence status 0; the second copy leaves without even a box.
  struct Case {
    const char* name;
    std::function<void(Recorder&)> arrange;
    Calls calls;
    std::vector<Shown> boxes;
  };
  const std::vector<Case> cases = {
      {"second copy", [](Recorder& r) { r.instance_ok = false; }, {"paths", "filter", "instance"}, {}},
      {"outdated client",
       [](Recorder& r) {
         // The sentence thrown here does not reach the user: the box shows a code and a fixed
         // text.
         r.gate = [] {
           throw service::ClientUpdateRequired("当前版本已停止使用，必须更新到 2027.1。自动更新未启动，请下载安装最新完整客户端。");
         };
       },
       {"paths", "filter", "instance", "daemon:secret-store", "secrets", "gate"},
       {{"KestruneAI · 必须更新", "错误代码：E-STOPPED\n\n版本检查未通过，请检查网络后重试。", ui::Icon::error}}},
      {"gate network failure",
       [](Recorder& r) {
         // The error's kind picks the code: a connection failure is shown as E-CONNECTION, without
         // the English text.
         r.gate = [] { throw Error("Connection refused", {.kinds = kinds_of(Kind::connection)}); };
       },
       {"paths", "filter", "instance", "daemon:secret-store", "secrets", "gate"},
       {{"KestruneAI · 必须更新", "错误代码：E-CONNECTION\n\n版本检查未通过，请检查网络后重试。", ui::Icon::error}}},
      {"no image key",
       [](Recorder& r) {
         // Returning false and throwing lead to the same box. False carries no details and gives
         // E-GENERATION, while the "HTTP 503" in the next row's error becomes HTTP-503.
         r.enabled = true;
         r.credentials = [] { return false; };
       },
       {"paths", "filter", "instance", "daemon:secret-store", "secrets", "gate", "enabled?", "credentials(force)"},
       {{"KestruneAI", "安全凭证获取失败：\n错误代码：E-GENERATION\n\n请检查网络或联系管理员。", ui::Icon::error}}},
      {"credential service error",
       [](Recorder& r) {
         r.enabled = true;
         r.credentials = []() -> bool { throw Error("凭证接口返回 HTTP 503"); };
       },
       {"paths", "filter", "instance", "daemon:secret-store", "secrets", "gate", "enabled?", "credentials(force)"},
       {{"KestruneAI", "安全凭证获取失败：\n错误代码：HTTP-503\n\n请检查网络或联系管理员。", ui::Icon::error}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    c.arrange(r);
    EXPECT_EQ(run_main(r.steps()), 0);
    EXPECT_EQ(r.calls, c.calls);
    ASSERT_EQ(r.boxes.size(), c.boxes.size());
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(r.boxes[i].title, c.boxes[i].title);
      EXPECT_EQ(r.boxes[i].message, c.boxes[i].message);
      EXPECT_EQ(r.boxes[i].icon, c.boxes[i].icon);
    }
  }
}

TEST(StartupSequence, FaultLogFailureDoesNotStopTheStart) {
  Recorder r;
  auto steps = r.steps();
  // This replaces the recording step, so "faultlog" is absent from the calls; reaching "mainloop"
  // is the proof that the start went on.
  steps.open_native_fault_log = [] { throw Error("日志目录不可写"); };
  EXPECT_EQ(run_main(steps), 0);
  EXPECT_EQ(r.calls.back(), "mainloop");
}

TEST(StartupSequence, MainWindowFailureEscapesToTheCrashPath) {
  Recorder r;
  // Unlike a failure in the version gate or the credentials, this one is not turned into a box by
  // run_main; it must leave the function so that the caller can take the crash path.
  r.window = [] { throw Error("窗口创建失败"); };
  EXPECT_THROW(run_main(r.steps()), Error);
}

// ---- crash path --------------------------------------------------------

struct CrashRecorder {
  std::vector<Shown> boxes;
  service::StartupUpdateResult result;
  bool check_throws = false;
  // With the defaults the repair check succeeds and reports an empty result, meaning no update was
  // started and there is no error to mention.
  CrashSteps steps(const std::filesystem::path& runtime) {
    CrashSteps c;
    c.runtime_dir = runtime;
    c.check_startup_updates = [this](bool include_entry) {
      EXPECT_FALSE(include_entry);
      // The address is there to be searched for: it must not turn up in the box.
      if (check_throws) throw Error("检查更新失败 https://updates.example.com/manifest");
      return result;
    };
    c.show_message = [this](const std::string& t, const std::string& m, ui::Icon i) { boxes.push_back({t, m, i}); };
    return c;
  }
};

// Throws and catches to obtain a real exception_ptr, the form crash_path takes. The text carries
// an address and a key so that tests can look for either in the output.
std::exception_ptr failure_with_address() {
  try {
    throw Error("启动失败：https://api.example.com/v1 token sk-abcdef123456");
  } catch (...) {
    return std::current_exception();
  }
}

// With the error code overload a missing folder gives an empty list instead of an exception.
std::vector<std::filesystem::path> crash_logs(const std::filesystem::path& runtime) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(runtime / "日志", ec)) out.push_back(e.path());
  return out;
}

TEST(CrashPath, WritesTheLogAndShowsItsPathWithPublicWording) {
  testing::TempDir dir;
  CrashRecorder r;
  EXPECT_EQ(crash_path(failure_with_address(), r.steps(dir.path())), 1);
  auto logs = crash_logs(dir.path());
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(r.boxes.size(), 1u);
  const auto& box = r.boxes[0];
  EXPECT_EQ(box.title, "KestruneAI");
  EXPECT_EQ(box.icon, ui::Icon::error);
  // The path in the box must be that of the file really written, so the expected text is built
  // from the folder listing.
  EXPECT_EQ(box.message, "软件发生异常，已保存日志：\n" + logs[0].string() +
                             "\n\n错误摘要：错误代码：E-GENERATION\n\n服务器暂无更高版本可用于自动修复。\n\n请把日志发给作者。");
  // Neither the box nor the log shows the address or the key.
  std::string log = testing::read_file(logs[0]);
  EXPECT_EQ(log.find("example.com"), std::string::npos);
  EXPECT_EQ(log.find("sk-"), std::string::npos);
  // rfind with position 0 can match only at the very start, so this checks the log's first line
  // and its CRLF line ends.
  EXPECT_EQ(log.rfind("主程序异常\r\n\r\n", 0), 0u);
}

TEST(CrashPath, RepairUpdateShowsTheNoticeAndEndsWithZero) {
  testing::TempDir dir;
  CrashRecorder r;
  // A started update changes the outcome: status 0 and the repair notice in place of the box that
  // names the log.
  r.result.full_update_started = true;
  EXPECT_EQ(crash_path(failure_with_address(), r.steps(dir.path())), 0);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].title, "KestruneAI自动修复");
  EXPECT_EQ(r.boxes[0].icon, ui::Icon::info);
  EXPECT_EQ(r.boxes[0].message,
            "主程序启动失败，但检测到可修复的新版本。\n\n自动更新窗口已经打开，旧版本将退出并完成修复。");
}

TEST(CrashPath, RepairCheckFailureBecomesTheHint) {
  testing::TempDir dir;
  CrashRecorder r;
  // The spaces on both sides must be trimmed before the text is put into the hint.
  r.result.error = "  更新清单无法读取  ";
  EXPECT_EQ(crash_path(failure_with_address(), r.steps(dir.path())), 1);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_NE(r.boxes[0].message.find("\n\n自动修复检查：更新清单无法读取\n\n请把日志发给作者。"), std::string::npos);

  CrashRecorder thrown;
  thrown.check_throws = true;
  EXPECT_EQ(crash_path(failure_with_address(), thrown.steps(dir.path())), 1);
  ASSERT_EQ(thrown.boxes.size(), 1u);
  // Only the hint's opening is compared, since the thrown text holds an address and may not appear
  // as it is.
  EXPECT_NE(thrown.boxes[0].message.find("\n\n自动修复检查："), std::string::npos);
  EXPECT_EQ(thrown.boxes[0].message.find("example.com"), std::string::npos);
}

TEST(CrashPath, UnwritableLogEndsWithOneAndNoBox) {
  testing::TempDir dir;
  // A plain file stands where the runtime folder should be, so no log folder can be made below it.
  // This fails for root as well, which removed write permission would not.
  testing::write_file(dir / "not-a-folder", "x");
  CrashRecorder r;
  EXPECT_EQ(crash_path(failure_with_address(), r.steps(dir / "not-a-folder")), 1);
  EXPECT_TRUE(r.boxes.empty());
}

}  // namespace
}  // namespace kestrune::entry
