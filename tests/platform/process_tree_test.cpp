/*
 * Runs a scripted fake host that forks processes of its own, and checks that closing a
 * ProcessTree, losing its owner or ending a watched parent leaves none of them running. The usual
 * path is to build the tree on a keeper program, start() the host, attach() it, and send one JSON
 * line that tells it what to do. The host writes the process ids into the root folder, and the
 * test opens them as pidfds. A pidfd keeps meaning the same process even when its number is given
 * to another, so the end of each can be awaited reliably.
 */
#include "platform/process_tree.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "wait_until.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;

constexpr const char* CANNOT_MANAGE = "无法管理套图运行进程，请关闭旧软件后重试";

// The steps for the fake host travel as item.fake_host, and root is the folder in which it leaves
// its records for the test to read.
json launch_line(const TempDir& root, json script) {
  return json{{"status_file", (root.path() / ".runtime_0123456789abcdef0123456789abcdef.json").string()},
              {"item", {{"id", "t1"}, {"title", "圆桌布模版1"}, {"fake_host", std::move(script)}}},
              {"root", root.path().string()}};
}

// Sends one line and closes the input, so it can be used once per host. The assertion leaves only
// this helper, not the calling test.
void send_line(ChildHandle& host, const json& line) {
  const std::string bytes = line.dump() + "\n";
  ASSERT_EQ(::write(host.stdin_fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  host.close_stdin();
}

// The process ids the fake host recorded, by role, once `count` are there.
std::multimap<std::string, pid_t> recorded_pids(const TempDir& root, size_t count) {
  std::multimap<std::string, pid_t> pids;
  // The whole file is read again at each attempt, so the map is cleared first; otherwise the same
  // processes would be counted twice. A role without its pid yet ends the inner loop and is picked
  // up next time.
  const bool complete = wait_until([&] {
    pids.clear();
    std::istringstream in(fs::exists(root / "fake_host_pids.txt") ? read_file(root / "fake_host_pids.txt") : "");
    std::string role;
    for (pid_t pid; in >> role >> pid;) pids.emplace(role, pid);
    return pids.size() >= count;
  }, std::chrono::seconds(60));
  // A shortfall is recorded as a failure but the function still returns what it found, as a fatal
  // assertion is not possible in a function with a result.
  EXPECT_TRUE(complete) << "the fake host recorded " << pids.size() << " of " << count << " processes";
  return pids;
}

// Holds each process by a pidfd while it surely runs, so that its end is seen
// whatever happens to its id afterwards.
struct Watched {
  std::vector<int> fds;
  explicit Watched(const std::multimap<std::string, pid_t>& pids) {
    for (const auto& [role, pid] : pids) {
      // Opening fails once the process has been reaped, which is reported here. The descriptor is
      // then left out, so the later waits cover only what could be opened.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      EXPECT_GE(fd, 0) << role << " " << pid << " had ended too early";
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~Watched() {
    for (int fd : fds) ::close(fd);
  }
  // Generous cap: only a hang fails this, never a slow machine.
  bool all_end() const { return wait_for_pidfds(fds, std::chrono::seconds(60)); }
  bool none_ended() const {
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      // A pidfd becomes readable when its process ends. With a timeout of 0, a result of 0 means
      // still running; a poll error also counts as not running.
      if (::poll(&p, 1, 0) != 0) return false;
    }
    return true;
  }
};

// Makes three processes: the host, a plain child and one in a session of its own. The last has
// left the host's process group, so a kill sent to the group alone would miss it. The host then
// hangs, so it does not end of its own accord.
const json TREE_SCRIPT = json::array({{{"fork", "child"}}, {{"fork", "setsid"}}, {{"print", R"({"stage":"loading"})"}},
                                      {{"hang", true}}});

// Reads single bytes so that nothing after the newline is taken from the pipe. An empty line and
// the end of the output both give "".
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(ProcessTree, ClosingEndsTheHostAndEveryDescendant) {
  TempDir root;
  ProcessTree tree(KESTRUNE_KEEPER);
  Process host = tree.start({KESTRUNE_FAKE_TEMPLATE_HOST});
  tree.attach(host);
  const json line = launch_line(root, TREE_SCRIPT);
  send_line(*host, line);
  Watched tree_pids(recorded_pids(root, 3));
  EXPECT_EQ(read_line(host->stdout_fd()), R"({"stage":"loading"})");
  // The host recorded the bytes it received, which shows that the line arrived unchanged, with its
  // newline.
  EXPECT_EQ(read_file(root / "fake_host_launches.bin"), line.dump() + "\n");
  // Proves that the processes were alive before the close, so that their end below is the work of
  // close().
  ASSERT_TRUE(tree_pids.none_ended());
  EXPECT_TRUE(host->running());

  tree.close();
  EXPECT_FALSE(tree.is_open());
  EXPECT_EQ(tree.process(), nullptr);
  EXPECT_TRUE(tree_pids.all_end());
  EXPECT_EQ(host->wait(), 128 + SIGKILL);
  // Every holder of the host's output is gone, so the reader sees its end.
  EXPECT_EQ(read_line(host->stdout_fd()), "");
  tree.close();  // a second close finds nothing to do
}

TEST(ProcessTree, AHostEndingByItselfGivesItsStatusAndLeavesNothingBehind) {
  TempDir root;
  ProcessTree tree(KESTRUNE_KEEPER);
  Process host = tree.start({KESTRUNE_FAKE_TEMPLATE_HOST});
  tree.attach(host);
  // The host waits for the file "go" before it exits with 7. That leaves time to open the pidfds
  // of the host and its one child while they run.
  send_line(*host, launch_line(root, json::array({{{"fork", "setsid"}}, {{"wait_file", "go"}}, {{"exit", 7}}})));
  Watched tree_pids(recorded_pids(root, 2));
  testing::write_file(root / "go", "");
  EXPECT_TRUE(tree_pids.all_end());
  EXPECT_TRUE(wait_until([&] { return host->poll().has_value(); }, std::chrono::seconds(60)));
  // Asking again after the end still gives the status: it is kept by the handle and not lost with
  // the first poll.
  EXPECT_EQ(host->poll(), 7);
}

TEST(ProcessTree, TheDestructorEndsTheTree) {
  TempDir root;
  std::multimap<std::string, pid_t> pids;
  // The handle is declared outside the block and outlives the tree, so the end of the host cannot
  // come from dropping the handle.
  Process host;
  {
    ProcessTree tree(KESTRUNE_KEEPER);
    host = tree.start({KESTRUNE_FAKE_TEMPLATE_HOST});
    tree.attach(host);
    send_line(*host, launch_line(root, TREE_SCRIPT));
    pids = recorded_pids(root, 3);
  }
  Watched tree_pids(pids);
  EXPECT_TRUE(tree_pids.all_end());
}

TEST(ProcessTree, KillingTheOwnerEndsTheHostAndItsDescendants) {
  TempDir root;
  SpawnOptions options;
  options.pipe_stdout = true;
  // The owner is a separate program, given the keeper, the host and the launch line as arguments.
  // SIGKILL leaves it no chance to run a destructor, so the cleanup has to come from outside it.
  ChildHandle owner(spawn_process(
      {KESTRUNE_TREE_OWNER, KESTRUNE_KEEPER, KESTRUNE_FAKE_TEMPLATE_HOST, launch_line(root, TREE_SCRIPT).dump()},
      options));
  // The owner's first output line is the keeper's pid. The keeper is watched along with the other
  // three, as it must not stay behind either.
  const pid_t keeper = std::stoi(read_line(owner.stdout_fd()));
  auto pids = recorded_pids(root, 3);
  pids.emplace("keeper", keeper);
  Watched tree_pids(pids);
  ASSERT_TRUE(tree_pids.none_ended());

  ::kill(owner.pid(), SIGKILL);
  EXPECT_EQ(owner.wait(), 128 + SIGKILL);
  EXPECT_TRUE(tree_pids.all_end());
}

// The host gets its command line as an argument list, its own standard
// streams, and an environment without the keys.
TEST(ProcessTree, TheHostStartsFromAnArgumentListWithoutTheKeys) {
  testing::EnvGuard env;
  env.set("QVRN_IMAGE_API_KEY", "sk-host-secret-1").set("KESTRUNE_PLAIN_SETTING", "kept");
  ProcessTree tree(KESTRUNE_KEEPER);
  // After sh -c and its script, the next argument becomes $0. Printed as "[a b;$HOME]" it shows
  // that it arrived whole and unexpanded.
  Process host = tree.start({"sh", "-c", "cat; env; echo \"[$0]\"", "a b;$HOME"});
  tree.attach(host);
  const std::string request = "{\"item\":{\"title\":\"圆桌布\"}}\n";
  ASSERT_EQ(::write(host->stdin_fd(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // cat comes first in the script and ends only with its input; env and echo run after this close.
  host->close_stdin();
  std::string out;
  // Stops at the first empty string, which read_line gives at the end of the output.
  for (std::string line; !(line = read_line(host->stdout_fd())).empty();) out += line + "\n";
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(out.rfind(request, 0), 0u) << out;
  EXPECT_EQ(out.find("sk-host-secret"), std::string::npos);
  EXPECT_NE(out.find("KESTRUNE_PLAIN_SETTING=kept\n"), std::string::npos);
  EXPECT_NE(out.find("[a b;$HOME]\n"), std::string::npos);
}

TEST(ProcessTree, AProcessFromOutsideTheTreeIsRefusedAndKilled) {
  ProcessTree tree(KESTRUNE_KEEPER);
  SpawnOptions options;
  options.new_process_group = true;
  Process stranger = std::make_shared<ChildHandle>(spawn_process({"sleep", "1000"}, options));
  try {
    // The refusal does three things, checked below: it throws, kills the process and closes the
    // tree, so the tree cannot be used again afterwards.
    tree.attach(stranger);
    FAIL() << "attach accepted a process that the tree did not start";
  } catch (const PlatformError& e) {
    EXPECT_STREQ(e.what(), CANNOT_MANAGE);
  }
  EXPECT_EQ(stranger->wait(), 128 + SIGKILL);
  EXPECT_FALSE(tree.is_open());
  EXPECT_EQ(tree.process(), nullptr);
  // A closed tree starts nothing more.
  EXPECT_THROW(tree.start({"true"}), PlatformError);
}

// A closed tree takes a process without complaint, unlike an open one given a stranger. It only
// remembers it, and the next close() ends it.
TEST(ProcessTree, AttachOnAClosedTreeRecordsTheProcessForClose) {
  struct Case {
    const char* what;
    std::vector<std::string> command;
    bool ends_first;
  };
  for (const Case& c : {Case{"running", {"sleep", "1000"}, false}, Case{"exited", {"sh", "-c", "exit 5"}, true}}) {
    SCOPED_TRACE(c.what);
    ProcessTree tree(KESTRUNE_KEEPER);
    tree.close();
    Process process = std::make_shared<ChildHandle>(spawn_process(c.command));
    if (c.ends_first) {
      // The exit must have happened before attach, or this row could turn into the running one.
      ASSERT_TRUE(wait_until([&] { return process->poll().has_value(); }));
    }
    EXPECT_NO_THROW(tree.attach(process));
    EXPECT_EQ(tree.process(), process);
    // This second close still has work to do because a process was recorded since the first.
    tree.close();
    EXPECT_EQ(tree.process(), nullptr);
    // A running process is killed, giving 128 + 9 = 137; one that had already ended keeps its own
    // status 5.
    EXPECT_EQ(process->wait(), c.ends_first ? 5 : 128 + SIGKILL);
  }
}

TEST(ProcessTree, StartFailuresAreReported) {
  try {
    // A keeper that cannot be started fails in the constructor, so no tree without one exists.
    ProcessTree missing(fs::path(KESTRUNE_KEEPER).parent_path() / "no-such-keeper");
    FAIL() << "a tree without its keeper was made";
  } catch (const PlatformError& e) {
    EXPECT_STREQ(e.what(), "无法配置套图运行进程组");
  }
  ProcessTree tree(KESTRUNE_KEEPER);
  try {
    // With a working keeper, the failure of the program itself must come back to the caller and
    // name that program.
    tree.start({"/nonexistent/免费套图运行器"});
    FAIL() << "a missing program started";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("无法启动程序：/nonexistent/免费套图运行器"), std::string::npos) << e.what();
  }
}

TEST(StopTree, WithAnOwnerClosesItsTree) {
  TempDir root;
  ProcessTree tree(KESTRUNE_KEEPER);
  Process host = tree.start({KESTRUNE_FAKE_TEMPLATE_HOST});
  tree.attach(host);
  send_line(*host, launch_line(root, TREE_SCRIPT));
  Watched tree_pids(recorded_pids(root, 3));
  // Given the owner, stop_tree closes the tree itself, which is why it is no longer open
  // afterwards.
  stop_tree(host, &tree);
  EXPECT_FALSE(tree.is_open());
  EXPECT_TRUE(tree_pids.all_end());
}

// A host that no tree holds: its group and descendants, the one in a session
// of its own included, are found through /proc.
TEST(StopTree, WithoutAnOwnerEndsTheGroupAndTheDescendants) {
  TempDir root;
  SpawnOptions options;
  // The host leads a group of its own, so a kill of that group cannot reach the test process.
  options.new_process_group = options.pipe_stdin = options.pipe_stdout = true;
  Process host = std::make_shared<ChildHandle>(spawn_process({KESTRUNE_FAKE_TEMPLATE_HOST}, options));
  send_line(*host, launch_line(root, TREE_SCRIPT));
  Watched tree_pids(recorded_pids(root, 3));
  EXPECT_NO_THROW(stop_tree(host));
  EXPECT_TRUE(tree_pids.all_end());
  EXPECT_EQ(host->wait(), 128 + SIGKILL);

  // Nothing to do for an ended process or none.
  EXPECT_NO_THROW(stop_tree(host));
  EXPECT_NO_THROW(stop_tree(nullptr));
}

TEST(StopTree, WithoutAnOwnerWaitsFiveSecondsAtMost) {
  Process host = std::make_shared<ChildHandle>(spawn_process({"sleep", "1000"}));
  std::chrono::milliseconds asked{0};
  size_t held = 0;
  // Stands in for the real wait: it notes what it was asked and reports a timeout at once, so the
  // limit is checked without spending five seconds.
  const ProcessWait never_ends = [&](const std::vector<int>& fds, std::chrono::milliseconds limit) {
    asked = limit;
    held = fds.size();
    return false;
  };
  EXPECT_THROW(stop_tree(host, nullptr, never_ends), ProcessTimeout);
  EXPECT_EQ(asked, std::chrono::seconds(5));
  // The sleep has no descendants, so exactly one process is waited for.
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(host->wait(), 128 + SIGKILL);  // it was killed all the same
}

TEST(WatchParent, CallsBackWithZeroWhenTheParentEnds) {
  ChildHandle parent(spawn_process({"sleep", "1000"}));
  // Starts at -1 to mean "not called yet", as 0 is the value expected from the callback. It is
  // atomic because the callback may arrive while this thread polls.
  std::atomic<int> status{-1};
  watch_parent(parent.pid(), [&](int s) { status = s; });
  EXPECT_EQ(status.load(), -1);
  parent.terminate();
  // The callback holds a reference to status, so the test must not return before it has run.
  EXPECT_TRUE(wait_until([&] { return status.load() != -1; }, std::chrono::seconds(60)));
  EXPECT_EQ(status.load(), 0);
}

TEST(WatchParent, AParentThatCannotBeOpenedFailsAtOnce) {
  std::atomic<bool> called{false};
  // An ended process, 0 and -1 are refused by an exception from the call itself, not later through
  // the callback.
  for (long pid : {testing::ended_process_id(), 0L, -1L}) {
    try {
      watch_parent(pid, [&](int) { called = true; });
      FAIL() << "watched " << pid;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "软件宿主已关闭");
    }
  }
  EXPECT_FALSE(called.load());
}

// The fake host watching its parent ends with it: the owner here is a shell
// that the test kills.
TEST(WatchParent, TheFakeHostEndsWithTheWatchedParent) {
  TempDir root;
  ChildHandle parent(spawn_process({"sleep", "1000"}));
  SpawnOptions options;
  options.pipe_stdin = true;
  ChildHandle host(spawn_process({KESTRUNE_FAKE_TEMPLATE_HOST}, options));
  json line = launch_line(root, json::array({{{"watch_parent", true}}, {{"hang", true}}}));
  // The watched process is the sleep, a sibling of the host; the host's real parent is this test,
  // which goes on. Its end can therefore only come from watching the given pid.
  line["parent_pid"] = parent.pid();
  send_line(host, line);
  // One recorded pid, the host's own, shows that it has read its line and begun before the parent
  // is ended.
  recorded_pids(root, 1);
  EXPECT_TRUE(host.running());
  parent.terminate();
  EXPECT_TRUE(wait_until([&] { return host.poll().has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(host.poll(), 0);
}

}  // namespace
}  // namespace kestrune::platform
