/*
 * Starts real programs and checks what reaches them (arguments, environment, working folder,
 * pipes) and how they end. The usual path is spawn_process, then reading the child's output to its
 * end, then wait_process, which also reaps the child. Exit states are plain numbers, with death by
 * a signal given as 128 plus the signal's number. The later tests follow processes that are not
 * direct children of the test, which needs the Subreaper so that they can be waited for here. The
 * last test puts a script in place of xdg-open and checks what it was given.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/platform_error.h"
#include "support/test_support.h"
#include "wait_until.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

// Takes over the descriptor and closes it, so the caller must not. The end comes only once no
// process holds the write side any more, which includes children of the child.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      // An interrupted read is tried again; another error ends the loop and what was read so far
      // is returned.
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs a program to its end and returns its status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, SpawnOptions options = {}) {
  options.pipe_stdout = true;
  ChildProcess child = spawn_process(argv, options);
  // The output is drained before the wait. A child that fills the pipe blocks until someone reads,
  // so waiting first could hang both sides.
  std::string out = read_all(child.stdout_fd);
  return {wait_process(child.pid), out};
}

// Takes orphaned descendants of this process for the length of one test.
struct Subreaper {
  // An orphan goes to the nearest subreaper among its ancestors instead of to init, which lets
  // reap() wait for a grandchild once its parent is gone.
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Gives the same numbers as wait_process, for example 128 + 9 = 137 after SIGKILL. If there is
// nothing to wait for, status stays 0 and so does the result, which the callers' comparison with
// 137 rejects.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(ChildProcesses, ArgumentsArriveVerbatimWithoutAShell) {
  const std::vector<std::string> args = {
      "with space", "\"double quoted\"", "it's", "$HOME", "*", "a;b|c&&d", "`id`", "", "中文 参数", "back\\slash",
  };
  // printf repeats its format until the arguments run out, so each one comes back in brackets on a
  // line of its own. A split, expanded or dropped argument changes the text; the empty one must
  // show as "[]".
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [status, out] = run(argv);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, expected);
}

TEST(ChildProcesses, KeysNeverReachTheChild) {
  EnvGuard env;
  env.set("QVRN_IMAGE_API_KEY", "sk-child-secret-1")
      .set("QVRN_ROUTEKEY_AB12_API_KEY", "sk-child-secret-2")
      .set("KESTRUNE_PLAIN_SETTING", "kept");
  SpawnOptions options;
  options.extra_env = {"KESTRUNE_EXTRA=given"};
  auto [status, out] = run({"env"}, options);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("QVRN_IMAGE_API_KEY"), std::string::npos);
  EXPECT_EQ(out.find("QVRN_ROUTEKEY_"), std::string::npos);
  // The values are searched for as well as the names, so a key passed on under another name would
  // also be found.
  EXPECT_EQ(out.find("sk-child-secret"), std::string::npos);
  EXPECT_NE(out.find("KESTRUNE_PLAIN_SETTING=kept\n"), std::string::npos);
  EXPECT_NE(out.find("KESTRUNE_EXTRA=given\n"), std::string::npos);
}

TEST(ChildProcesses, WorkingFolderPipesAndStatus) {
  TempDir tmp;
  SpawnOptions in_tmp;
  in_tmp.working_dir = tmp.path();
  // pwd -P prints the path with links resolved, so the expected side is made canonical too.
  EXPECT_EQ(run({"pwd", "-P"}, in_tmp).second, fs::canonical(tmp.path()).string() + "\n");

  SpawnOptions both;
  both.pipe_stdin = true;
  both.pipe_stdout = true;
  ChildProcess cat = spawn_process({"cat"}, both);
  const std::string text = "第一行\nsecond line\n";
  // The text is far smaller than a pipe's buffer, so this write cannot block although nothing
  // reads the output yet.
  ASSERT_EQ(::write(cat.stdin_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(cat.stdin_fd);
  // cat ends only when its input does, so stdin has to be closed before this read or both sides
  // would wait for each other.
  EXPECT_EQ(read_all(cat.stdout_fd), text);
  EXPECT_EQ(wait_process(cat.pid), 0);

  EXPECT_EQ(run({"false"}).first, 1);
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}).first, 128 + SIGTERM);
}

TEST(ChildProcesses, StartFailuresAreReported) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::optional<fs::path> working_dir;
    std::string message;
  };
  write_file(tmp / "not-executable", "#!/bin/sh\n");
  const Case cases[] = {
      {"unknown program", {"kestrune-no-such-program"}, std::nullopt, "无法启动程序：kestrune-no-such-program："},
      {"file without exec permission", {(tmp / "not-executable").string()}, std::nullopt,
       "无法启动程序：" + (tmp / "not-executable").string() + "："},
      {"missing working folder", {"true"}, tmp / "gone", "无法启动程序：true：" + (tmp / "gone").string()},
      {"no program at all", {}, std::nullopt, "无法启动程序：没有指定程序。"},
  };
  // A failed start must surface as an exception in the caller, not as an exit status. Only the
  // beginning of the message is compared, since the rows that end in a colon are followed by
  // further detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnOptions options;
    options.working_dir = c.working_dir;
    options.pipe_stdout = true;
    try {
      spawn_process(c.argv, options);
      ADD_FAILURE() << "started";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(ChildProcesses, GroupKillReachesGrandchildren) {
  Subreaper subreaper;
  SpawnOptions options;
  options.new_process_group = true;
  options.pipe_stdout = true;
  ChildProcess child = spawn_process({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, options);
  // Asked right after the spawn, so the group must already exist when spawn_process returns.
  EXPECT_EQ(::getpgid(child.pid), child.pid);
  // Read up to the newline only: the background sleep holds the same pipe, so reading to the end
  // would last its full 60 seconds.
  std::string line;
  char c;
  while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(child.stdout_fd);
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child.pid);

  kill_process_group(child.pid);
  // Reaping the shell comes first; its death is what hands the sleep over to this process for the
  // reap() below.
  EXPECT_EQ(wait_process(child.pid), 128 + SIGKILL);
  EXPECT_EQ(reap(grandchild), 128 + SIGKILL);  // an orphan of ours now

  kill_process_group(0);   // never this process's own group
  kill_process_group(-1);  // nor every process
}

// Run as a separate process by KillWithParentEndsWithTheProcess.
TEST(ChildProcessesHelper, StartChildThatDiesWithUs) {
  const char* out = std::getenv("KESTRUNE_PDEATH_PID_FILE");
  if (!out) KESTRUNE_SKIP_CHILD_ENTRY("helper for another test");
  SpawnOptions options;
  options.kill_with_parent = true;
  // Nothing waits for this child: it has to be still running when the helper process ends.
  ChildProcess child = spawn_process({"sleep", "60"}, options);
  write_file(out, std::to_string(child.pid));
}

TEST(ChildProcesses, KillWithParentEndsWithTheProcess) {
  TempDir tmp;
  Subreaper subreaper;
  const fs::path pid_file = tmp / "pid";
  // Runs this same binary with a filter for the helper alone; the variable is what keeps the
  // helper from being skipped.
  auto helper = testing::run_program({executable_path().string(), "--gtest_filter=ChildProcessesHelper.*"},
                                     {"KESTRUNE_PDEATH_PID_FILE=" + pid_file.string()});
  ASSERT_EQ(helper.status, 0) << helper.output;
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // A sleep that outlived the helper would end by itself with status 0 after a minute and fail
  // this comparison.
  EXPECT_EQ(reap(grandchild), 128 + SIGKILL);
}

// On Linux a parent-death signal is tied to the thread that made the child, not to the whole
// process. A child started from a short-lived thread must therefore still live until the process
// ends.
TEST(ChildProcesses, KillWithParentOutlivesTheStartingThread) {
  SpawnOptions options;
  options.kill_with_parent = true;
  ChildProcess child;
  long starter_tid = 0;
  std::thread starter([&] {
    child = spawn_process({"sleep", "60"}, options);
    starter_tid = ::gettid();
  });
  starter.join();
  // join() can return slightly before the kernel has dropped the thread, so its entry under /proc
  // is awaited.
  ASSERT_TRUE(wait_until([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter_tid)); }));
  // A parent-death signal would have been sent as the thread went; give it
  // the moment it needs to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not changed state.
  EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "child ended with its starting thread";
  kill_process_group(child.pid);
  EXPECT_EQ(wait_process(child.pid), 128 + SIGKILL);
}

TEST(DefaultApplication, XdgOpenGetsTheAbsolutePathAndIsReaped) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  // The script writes the argument count, the arguments and its own pid to a side file and renames
  // it at the end, so the record appears only when complete.
  write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$KESTRUNE_FAKE_OPEN.tmp\"\n"
             "echo $$ >> \"$KESTRUNE_FAKE_OPEN.tmp\"\nmv \"$KESTRUNE_FAKE_OPEN.tmp\" \"$KESTRUNE_FAKE_OPEN\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path record = tmp / "opened";
  EnvGuard env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin").set("KESTRUNE_FAKE_OPEN", record.string());

  // A relative name with a leading dash and a space: passed on unchanged it could be read as an
  // option, and split it would raise the count above 1.
  open_with_default_app("-结果 图片.png");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
  const std::string text = read_file(record);
  const std::string expected_path = (fs::current_path() / "-结果 图片.png").string();
  // The text is "1\n" (2 characters), the path and a newline, so the pid starts at 2 + path length
  // + 1.
  ASSERT_EQ(text.substr(0, 2 + expected_path.size() + 1), "1\n" + expected_path + "\n") << text;
  const std::string pid = std::to_string(std::stoi(text.substr(2 + expected_path.size() + 1)));
  // Reaped: not even a zombie is left.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + pid); })) << pid;

  // No xdg-open can be found on this PATH, and the failure must reach the caller with the name of
  // the file.
  env.set("PATH", (tmp / "empty").string());
  try {
    open_with_default_app(tmp / "x.png");
    ADD_FAILURE() << "started";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("无法用默认程序打开：" + (tmp / "x.png").string() + "：", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace kestrune::platform
