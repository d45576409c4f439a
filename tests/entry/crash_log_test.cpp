// Crash logs, the thread-exception hook and the native fault log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/error.h"
#include "core/uregex.h"
#include "entry/crash_log.h"
#include "platform/threads.h"
#include "support/test_support.h"

// Outside any anonymous namespace so that its name is in the dynamic symbol table.
[[gnu::noinline]] void crash_here_for_the_fault_log() {
  ::raise(SIGSEGV);
  asm volatile("");  // keep the frame: no tail call into raise
}

namespace kestrune::entry {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> logs_in(const fs::path& runtime) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(runtime / "日志", ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashLog, NameAndContent) {
  testing::TempDir dir;
  auto path = write_crash_log(dir.path(), "主程序异常", "第3张：生成失败 HTTP 502 https://relay.example.net/v1/images");
  Regex name(R"(崩溃日志_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{6}\.txt)");
  EXPECT_TRUE(name.full_match(path.filename().string())) << path.filename();
  EXPECT_EQ(path.parent_path(), dir.path() / "日志");
  // Public wording only, CR LF, no byte-order mark.
  EXPECT_EQ(testing::read_file(path), "主程序异常\r\n\r\n第3张：错误代码：HTTP-502");
}

TEST(CrashLog, DiagnosticDetailLeavesTitleAndEmptyLine) {
  testing::TempDir dir;
  auto path = write_crash_log(dir.path(), "后台线程异常：worker", "诊断：响应结构={}");
  EXPECT_EQ(testing::read_file(path), "后台线程异常：worker\r\n\r\n");
}

TEST(CrashLog, TakenNameGetsASuffixInsteadOfBeingReplaced) {
  testing::TempDir dir;
  const std::string stamp = "2026-12-17_08-00-00_123456";
  auto first = write_crash_log_stamped(dir.path(), "A", "x", stamp);
  auto second = write_crash_log_stamped(dir.path(), "B", "y", stamp);
  auto third = write_crash_log_stamped(dir.path(), "C", "z", stamp);
  EXPECT_EQ(first.filename().string(), "崩溃日志_" + stamp + ".txt");
  EXPECT_EQ(second.filename().string(), "崩溃日志_" + stamp + "_2.txt");
  EXPECT_EQ(third.filename().string(), "崩溃日志_" + stamp + "_3.txt");
  EXPECT_EQ(testing::read_file(first).substr(0, 1), "A");
  EXPECT_EQ(testing::read_file(second).substr(0, 1), "B");
}

TEST(CrashLog, UnwritableFolderRaises) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  EXPECT_ANY_THROW(write_crash_log(dir / "file", "主程序异常", "x"));
}

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ThreadExceptionHook, FailedDaemonLeavesACrashLogNamedAfterTheThread) {
  testing::TempDir dir;
  install_thread_exception_hook(dir.path());
  platform::spawn_daemon("结果下载线程-长名称", [] { throw Error("下载失败：连接被重置 10054"); });
  ASSERT_TRUE(wait_for([&] { return logs_in(dir.path()).size() == 1; }));
  auto logs = logs_in(dir.path());
  std::string content;
  ASSERT_TRUE(wait_for([&] {
    content = testing::read_file(logs[0]);
    return !content.empty() && content.back() != '\n';
  }));
  EXPECT_EQ(content.rfind("后台线程异常：结果下载线程-长名称\r\n\r\n错误代码：", 0), 0u) << content;
  // The process goes on and later failures are logged too.
  platform::spawn_daemon("second", [] { throw std::runtime_error("plain failure"); });
  EXPECT_TRUE(wait_for([&] { return logs_in(dir.path()).size() == 2; }));
}

TEST(ThreadExceptionHook, UnwritableFolderIsSilent) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  install_thread_exception_hook(dir / "file");
  std::atomic<bool> after{false};
  platform::spawn_daemon("quiet", [] { throw Error("x"); });
  platform::spawn_daemon("after", [&] { after = true; });
  EXPECT_TRUE(wait_for([&] { return after.load(); }));
}

TEST(NativeFaultLog, FatalSignalAppendsTheFaultingThreadsStack) {
  testing::TempDir dir;
  testing::write_file(dir / "日志" / "运行异常诊断.log", "earlier record\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!open_native_fault_log(dir.path())) ::_exit(3);
    crash_here_for_the_fault_log();
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the fault took its course
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = testing::read_file(dir / "日志" / "运行异常诊断.log");
  EXPECT_EQ(log.rfind("earlier record\n", 0), 0u);  // appended, never truncated
  EXPECT_NE(log.find("Fatal fault: Segmentation fault (SIGSEGV)"), std::string::npos) << log;
  EXPECT_NE(log.find("crash_here_for_the_fault_log"), std::string::npos) << log;
}

// Runs `body` in a child process whose standard error goes to `err`; the
// child's wait status (exit 0 once `body` returns).
int in_child_with_stderr(const fs::path& err, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
    body();
    ::_exit(0);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// A fault before the fault log was opened, and one after: each says its
// Chinese line on standard error and in the fault log, before the stack.
TEST(NativeFaultLog, AFaultAtAnyPointOfTheStartIsSaidInChinese) {
  for (const bool log_opened : {false, true}) {
    SCOPED_TRACE(log_opened ? "after the fault log was opened" : "before the fault log was opened");
    testing::TempDir dir;
    const fs::path err = dir / "stderr.txt";
    const int status = in_child_with_stderr(err, [&] {
      install_early_fault_report(dir.path());
      if (log_opened && !open_native_fault_log(dir.path())) ::_exit(3);
      crash_here_for_the_fault_log();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const fs::path fault_log = dir / "日志" / "运行异常诊断.log";
    const std::string line = "KestruneAI：程序因致命错误意外结束（内存访问错误 SIGSEGV）。诊断信息见：" + fault_log.string() + "\n";
    EXPECT_EQ(testing::read_file(err), line);
    ASSERT_TRUE(fs::exists(fault_log));
    const std::string log = testing::read_file(fault_log);
    EXPECT_EQ(log.rfind(line, 0), 0u) << log;
    EXPECT_NE(log.find("crash_here_for_the_fault_log"), std::string::npos) << log;
  }
}

// An end of the start says its reason on standard error and appends it, with
// the time, to the fault log; a folder that cannot be made costs only the log.
TEST(StartEnding, SaidOnStandardErrorAndKeptInTheFaultLog) {
  testing::TempDir dir;
  testing::write_file(dir / "日志" / "运行异常诊断.log", "earlier record\n");
  testing::write_file(dir / "file", "x");
  const fs::path err = dir / "stderr.txt";
  const int status = in_child_with_stderr(err, [&] {
    report_ending(dir.path(), "无法启动：单实例检查失败。\n无法创建单实例锁文件");
    report_ending(dir / "file", "软件已经在运行，请勿重复打开。");
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testing::read_file(err),
            "KestruneAI：无法启动：单实例检查失败。 无法创建单实例锁文件\n"
            "KestruneAI：软件已经在运行，请勿重复打开。\n");
  const std::string log = testing::read_file(dir / "日志" / "运行异常诊断.log");
  const Regex record(R"(earlier record\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} KestruneAI：无法启动：单实例检查失败。 无法创建单实例锁文件\n)");
  EXPECT_TRUE(record.full_match(log))
      << log;
}

// A reader of standard error that went away does not end the process.
TEST(StartEnding, AClosedStandardErrorPipeIsNoSignal) {
  testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(2);
    report_ending(dir.path(), "软件已经在运行，请勿重复打开。");
    ::_exit(0);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NativeFaultLog, UnopenableLogReportsFalse) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  EXPECT_FALSE(open_native_fault_log(dir / "file"));
}

}  // namespace
}  // namespace kestrune::entry
