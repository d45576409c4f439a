#pragma once
// Keeping an outside program and everything it starts under our control.
//
// The program runs under a keeper: a small program of ours, installed beside
// the main executable, that becomes a child subreaper in a process group of
// its own and starts the program as its child in a second group. The keeper
// watches a lifeline pipe whose write end only this process holds; when the
// lifeline closes (`close`, the tree's destructor, or the kernel when this
// process dies in any way) it kills the program's group and every descendant
// that was re-parented to it, reaps them and exits. When the program ends by
// itself, the keeper ends whatever it left behind and exits with the
// program's status, so polling the keeper polls the program.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/process.h"

namespace kestrune::platform {

// The keeper's file name in the program folder.
inline constexpr const char* KEEPER_PROGRAM = "tolvendrix-keeper";

// Raised when processes did not end within the time allowed.
class ProcessTimeout : public PlatformError {
 public:
  explicit ProcessTimeout(const std::string& message) : PlatformError(message, 0) {}
};

// A started child process that can be polled without blocking. It is reaped
// once; its status is kept. Destroying an unreaped child leaves a thread that
// reaps it when it ends, so no zombie stays behind.
class ChildHandle {
 public:
  explicit ChildHandle(ChildProcess started);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  int pid() const { return pid_; }
  // The child's piped standard input and output, -1 when not piped or taken.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  // Closes our end of the child's standard input.
  void close_stdin();
  // Hands over the read end of the child's standard output; the caller closes it.
  int take_stdout();

  // The exit status (128 + signal when killed) once the child has ended.
  std::optional<int> poll();
  bool running() { return !poll().has_value(); }
  // Blocks until the child ends; its status.
  int wait();
  // Kills the child (its group when it leads one) unless it has been reaped.
  void terminate();

 private:
  int pid_;
  int stdin_fd_, stdout_fd_;
  std::optional<int> status_;
};

using Process = std::shared_ptr<ChildHandle>;

// The keeper beside the running executable.
std::filesystem::path default_keeper_program();

// One tree per start of an outside program; never copied.
//   open -> (start, attach) -> attached -> close -> closed
//   closed + attach -> closed with a process -> close (terminates it) -> closed
class ProcessTree {
 public:
  // An open tree. Throws PlatformError "无法创建套图运行进程组" when the
  // lifeline cannot be made, "无法配置套图运行进程组" when the keeper program
  // is not there to run.
  explicit ProcessTree(std::filesystem::path keeper = default_keeper_program());
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Starts `command` (an argument list; a name without "/" is looked up on
  // PATH) under the keeper, with piped standard input and output and the key
  // variables removed from its environment. The result stands for the
  // program: its status is the program's, its pipes are the program's.
  // Throws PlatformError when the program cannot be started,
  // "无法配置套图运行进程组" when the keeper cannot take in descendants, and
  // "无法管理套图运行进程，请关闭旧软件后重试" on a closed tree.
  Process start(const std::vector<std::string>& command);

  // Takes the started program into the tree. A process that this tree did
  // not start is refused: it is killed, the tree is closed, and PlatformError
  // "无法管理套图运行进程，请关闭旧软件后重试" is thrown. On a closed tree the
  // process is only recorded.
  void attach(Process process);

  // Ends the tree: closing the lifeline makes the keeper kill the program and
  // every descendant; nothing waits for that. A tree already closed that
  // holds a process kills that process when it still runs. A second close
  // does nothing.
  void close();

  bool is_open() const { return lifeline_ >= 0; }
  const Process& process() const { return process_; }

 private:
  std::filesystem::path keeper_;
  int lifeline_ = -1;       // write end of the lifeline; -1 once closed
  int lifeline_read_ = -1;  // its read end, until the keeper has it
  Process process_;      // the attached program
  Process started_;      // the keeper of the last start
};

// Waits until every process behind `pidfds` has ended or `limit` has passed;
// true when all ended.
using ProcessWait = std::function<bool(const std::vector<int>& pidfds, std::chrono::milliseconds limit)>;
bool wait_for_pidfds(const std::vector<int>& pidfds, std::chrono::milliseconds limit);

// Ends a program. With an owner, closes the owner's tree and returns. Without
// one, kills the process group of a still running `process` and every
// descendant found through /proc (each held by a pidfd, so no reused id is
// hit), then waits at most 5 s for them to end: ProcessTimeout when they did
// not, PlatformError when they could not be signalled.
void stop_tree(const Process& process, ProcessTree* owner = nullptr, const ProcessWait& wait = wait_for_pidfds);

// The processes descending from `pid` (children, their children...), read
// from /proc; parents come before their children.
std::vector<pid_t> descendants_of(pid_t pid);

// For the hosted program's side: ends this process when `parent_pid` ends.
// Opens the parent at once, so the watch holds that very process; throws
// std::runtime_error "软件宿主已关闭" when it cannot be opened. Then a daemon
// thread waits and calls `exit_fn` with 0 when the parent ended, 1 when the
// wait failed. The default ends the process at once with that status.
void watch_parent(long parent_pid, std::function<void(int)> exit_fn = {});

}  // namespace kestrune::platform
