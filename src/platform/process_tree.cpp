/*
 * Starts an outside program under a keeper process and ends it together with its descendants.
 * ProcessTree::start passes the keeper two pipe ends by number, then blocks until a single
 * KeeperReport or end of file arrives. In the keeper, run_keeper forks the program, reports, and
 * waits on the lifeline and on SIGCHLD; either one leads to clear_tree. The owner holds the
 * lifeline's write end, so closing it is the whole stop command. stop_tree without an owner and
 * watch_parent rely on pidfds instead, which stay tied to one process even when its id is used
 * again.
 */
#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/fd_close.h"
#include "platform/paths.h"
#include "platform/process_keeper.h"
#include "platform/threads.h"

namespace kestrune::platform {

namespace {

constexpr const char* CANNOT_CREATE = "无法创建套图运行进程组";
constexpr const char* CANNOT_CONFIGURE = "无法配置套图运行进程组";
constexpr const char* CANNOT_MANAGE = "无法管理套图运行进程，请关闭旧软件后重试";

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Folds a waitpid status into one number: exit code 3 stays 3, death by SIGKILL (9) becomes 137. A
// status that is neither gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t parent_of(pid_t pid) { return static_cast<pid_t>(parent_process_id(pid)); }

// The descriptor has no owner here: whoever receives the vector from hold_descendants must close
// each one.
struct Held {
  pid_t pid;
  int pidfd;
};

// The descendants of `root`, each held by a pidfd opened while it was still
// the child of the parent that the scan saw, so a reused id is never hit.
std::vector<Held> hold_descendants(pid_t root) {
  std::vector<Held> held;
  for (pid_t pid : descendants_of(root)) {
    // Read before the open and again after it: a process that is gone by the second read gives -1
    // and is dropped. One that was merely re-parented in between is dropped too; clear_tree scans
    // again and can still find it.
    const pid_t parent = parent_of(pid);
    const int fd = pidfd_open(pid);
    if (fd < 0) continue;
    if (parent_of(pid) != parent || parent < 0) {
      ::close(fd);
      continue;
    }
    held.push_back({pid, fd});
  }
  return held;
}

// Sends the struct as raw bytes in one write, small enough for a pipe to take whole, so the reader
// can tell a full report by its size. Failures other than EINTR are ignored, since the owner may
// be gone.
void write_report(int fd, const KeeperReport& report) {
  ssize_t n;
  do {
    n = ::write(fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
}

// Kills the program's group and every descendant of the keeper, again and
// again as orphans are re-parented to it, until it has no child left; keeps
// the program's status when the program is reaped here.
void clear_tree(pid_t program, std::optional<int>& program_status) {
  const pid_t self = ::getpid();
  for (;;) {
    // The group's id is safe to use only while its leader is unreaped; its
    // other members are descendants of the keeper and are found below.
    if (program > 0 && !program_status) ::kill(-program, SIGKILL);
    // Killing a parent hands its orphans to the keeper, so one scan is not enough: a child forked
    // during this one turns up in the next.
    for (const Held& h : hold_descendants(self)) {
      pidfd_kill(h.pidfd);
      ::close(h.pidfd);
    }
    // One blocking wait, then whatever else has ended, before the next scan.
    int status = 0;
    // Blocking here keeps the loop from rescanning /proc while the killed processes are still
    // ending.
    pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    do {
      // Once this is set the group is no longer signalled, because a reaped leader's id can be
      // given to another process.
      if (reaped == program) program_status = decode_status(status);
    } while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0);
  }
}

}  // namespace

// ---- ChildHandle --------------------------------------------------------------

ChildHandle::ChildHandle(ChildProcess started)
    : pid_(started.pid), stdin_fd_(started.stdin_fd), stdout_fd_(started.stdout_fd) {}

// Does not kill a child that still runs; it only sees to it that the child is reaped later.
ChildHandle::~ChildHandle() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ > 0 && !poll()) reap_in_background(pid_);
}

void ChildHandle::close_stdin() { close_fd(stdin_fd_); }

// Leaving -1 behind keeps the destructor from closing a descriptor that the caller now owns.
int ChildHandle::take_stdout() { return std::exchange(stdout_fd_, -1); }

// A stored status is returned without another waitpid, as the id may belong to someone else after
// the reaping. A result of 0 from waitpid means still running and leaves the status empty.
std::optional<int> ChildHandle::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc == pid_) status_ = decode_status(status);
  else if (rc < 0) status_ = -1;  // not our child (any more): nothing left to wait for
  return status_;
}

int ChildHandle::wait() {
  if (!status_ && pid_ > 0) status_ = wait_process(pid_);
  return status_.value_or(-1);
}

// Polling first keeps a reaped id from being signalled. The killed child is still unreaped
// afterwards; wait, poll or the destructor does that.
void ChildHandle::terminate() {
  if (!poll()) kill_process_group(pid_);
}

// ---- ProcessTree --------------------------------------------------------------

std::filesystem::path default_keeper_program() { return runtime_dir() / KEEPER_PROGRAM; }

ProcessTree::ProcessTree(std::filesystem::path keeper) : keeper_(std::move(keeper)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw PlatformError(CANNOT_CREATE, errno);
  lifeline_ = fds[1];
  lifeline_read_ = fds[0];
  if (::access(keeper_.c_str(), X_OK) != 0) {
    // Saved first because close() may overwrite errno. The explicit close is needed since a
    // constructor that throws does not run its destructor.
    const int err = errno;
    close();
    throw PlatformError(CANNOT_CONFIGURE, err);
  }
}

ProcessTree::~ProcessTree() {
  try {
    close();
  } catch (...) {
  }
}

Process ProcessTree::start(const std::vector<std::string>& command) {
  // The read end is given up after the first successful spawn, so a second start on the same tree
  // is refused here, even when the first ended in START_FAILED.
  if (lifeline_ < 0 || lifeline_read_ < 0 || command.empty()) throw PlatformError(CANNOT_MANAGE);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw PlatformError(CANNOT_CREATE, errno);
  // With lifeline 5 and report 8 the keeper sees: keeper 5 8 -- command. The numbers hold in the
  // child because inherit_fds keeps both descriptors under them.
  std::vector<std::string> argv{keeper_.string(), std::to_string(lifeline_read_), std::to_string(report[1]), "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  SpawnOptions options;
  options.new_process_group = true;
  // These become the keeper's own streams, and the program inherits them through the fork in
  // run_keeper.
  options.pipe_stdin = options.pipe_stdout = true;
  options.inherit_fds = {lifeline_read_, report[1]};
  ChildProcess keeper;
  try {
    keeper = spawn_process(argv, options);
  } catch (...) {
    ::close(report[0]);
    ::close(report[1]);
    throw;
  }
  ::close(report[1]);
  close_fd(lifeline_read_);  // only the keeper watches it now
  auto handle = std::make_shared<ChildHandle>(keeper);

  // Our copy of the write end is closed by now, so a keeper that dies without reporting gives end
  // of file here instead of blocking the read for good.
  KeeperReport answer;
  ssize_t n;
  do {
    n = ::read(report[0], &answer, sizeof answer);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A short read leaves the answer unfilled, so its error field is used only when the full size
  // arrived; otherwise the exception carries 0.
  if (n != static_cast<ssize_t>(sizeof answer) || answer.kind == KeeperReport::NO_SUBREAPER) {
    handle->terminate();
    handle->wait();
    close();
    throw PlatformError(CANNOT_CONFIGURE, n == static_cast<ssize_t>(sizeof answer) ? answer.error : 0);
  }
  if (answer.kind == KeeperReport::START_FAILED) {
    // No kill is needed: after this report the keeper exits by itself with 127, and the wait reaps
    // it.
    handle->wait();
    throw PlatformError("无法启动程序：" + command[0] + "：" + os_error_text(answer.error), answer.error);
  }
  // Remembered so that attach can recognise this very handle; process_ stays empty until attach is
  // called.
  started_ = handle;
  return handle;
}

void ProcessTree::attach(Process process) {
  process_ = process;
  if (lifeline_ < 0) return;
  // Compares the shared handle, not the process id, so another ChildHandle for the same pid is
  // refused. A null process on an open tree falls through as well: the tree is closed and the call
  // throws.
  if (process && process == started_) return;
  // Only a program that the keeper started is inside the tree.
  if (process) process->terminate();
  close();
  throw PlatformError(CANNOT_MANAGE);
}

// Both members are emptied before anything is ended, which makes a repeated call find nothing to
// do.
void ProcessTree::close() {
  int lifeline = std::exchange(lifeline_, -1);
  Process process = std::exchange(process_, nullptr);
  close_fd(lifeline_read_);
  if (lifeline >= 0) {
    ::close(lifeline);  // the keeper ends the program and its descendants
    return;
  }
  // Reached only when the lifeline was already closed, so no keeper is told to act and the process
  // is killed directly.
  if (process && process->running()) process->terminate();
}

// ---- Ending without an owner ----------------------------------------------------

bool wait_for_pidfds(const std::vector<int>& pidfds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> pending;
  // A pidfd turns readable when its process ends. An empty list returns true at once.
  for (int fd : pidfds) pending.push_back({fd, POLLIN, 0});
  while (!pending.empty()) {
    // Recomputed each round, so interrupted or partial waits do not extend the limit. Rounding
    // down means that less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int rc = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return false;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
  return true;
}

void stop_tree(const Process& process, ProcessTree* owner, const ProcessWait& wait) {
  if (owner) {
    owner->close();
    return;
  }
  if (!process || !process->running()) return;
  const pid_t pid = process->pid();
  // Held before the root dies: its orphans are re-parented out of reach.
  std::vector<Held> held = hold_descendants(pid);
  const int root = pidfd_open(pid);
  // The root goes first in the list and is thus signalled before its descendants.
  if (root >= 0) held.insert(held.begin(), {pid, root});
  int failure = 0;
  // The group is signalled only when the process leads it, as -pid names a group by its leader's
  // id. ESRCH means it has already ended and is no failure.
  if (::getpgid(pid) == pid && ::kill(-pid, SIGKILL) != 0 && errno != ESRCH) failure = errno;
  std::vector<int> fds;
  for (const Held& h : held) {
    if (pidfd_kill(h.pidfd) != 0 && errno != ESRCH && !failure) failure = errno;
    fds.push_back(h.pidfd);
  }
  // After a failed signal there is no point in waiting, but the descriptors are still closed
  // before the exception is thrown.
  const bool ended = failure ? false : wait(fds, std::chrono::seconds(5));
  for (int fd : fds) ::close(fd);
  // Ended processes stay zombies until their parent waits; this reaps the root and stores its
  // status in the handle.
  process->poll();
  if (failure) throw PlatformError("无法结束套图运行进程：" + os_error_text(failure), failure);
  if (!ended) throw ProcessTimeout("套图运行进程未能在5秒内结束");
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long id = std::strtol(entry->d_name, &end, 10);
      // Skips entries that are not purely digits, such as "self".
      if (id <= 0 || *end) continue;
      const pid_t parent = parent_of(static_cast<pid_t>(id));
      if (parent > 0) children.emplace(parent, static_cast<pid_t>(id));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> queue{pid};
  // Breadth first by index, because push_back may move the queue's storage. If 10 has children 20
  // and 21, and 20 has child 30, the result is 20, 21, 30; the root itself is left out.
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [first, last] = children.equal_range(queue[i]);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

// ---- The hosted side --------------------------------------------------------------

void watch_parent(long parent_pid, std::function<void(int)> exit_fn) {
  const int fd = parent_pid > 0 ? pidfd_open(static_cast<pid_t>(parent_pid)) : -1;
  if (fd < 0) throw std::runtime_error("软件宿主已关闭");
  // _exit skips destructors and atexit handlers, so the process ends from this thread without
  // unwinding the others.
  if (!exit_fn) exit_fn = [](int status) { ::_exit(status); };
  spawn_daemon("parent-watch", [fd, exit_fn = std::move(exit_fn)] {
    int status = 1;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0 && (p.revents & POLLIN)) status = 0;
      break;
    }
    try {
      exit_fn(status);
    } catch (...) {
    }
    ::close(fd);
  });
}

// ---- The keeper ---------------------------------------------------------------------

int run_keeper(int argc, char** argv) {
  // Five is the least: own name, two descriptor numbers, "--" and a command. Nothing is reported
  // here, so start meets end of file.
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) return 125;
  const int lifeline = std::atoi(argv[1]);
  const int report = std::atoi(argv[2]);
  ::fcntl(lifeline, F_SETFD, FD_CLOEXEC);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  // Our owner may be gone before the report is read.
  ::signal(SIGPIPE, SIG_IGN);

  // Set before the fork, so that an orphan of the program is re-parented to the keeper from the
  // start rather than to a process further up.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_report(report, {KeeperReport::NO_SUBREAPER, errno, -1});
    return 125;
  }
  // Blocked before the fork: a program that ends at once then leaves the signal pending for the
  // signalfd instead of having it discarded.
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  const int children = ::signalfd(-1, &child_signal, SFD_CLOEXEC);

  // Tells whether exec worked: success closes the write end through O_CLOEXEC and the read gives 0
  // bytes, failure sends the errno as one int.
  int exec_report[2];
  if (children < 0 || ::pipe2(exec_report, O_CLOEXEC) != 0) {
    write_report(report, {KeeperReport::START_FAILED, errno, -1});
    return 127;
  }
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    write_report(report, {KeeperReport::START_FAILED, errno, -1});
    return 127;
  }
  if (program == 0) {
    ::setpgid(0, 0);
    // Should the keeper itself be killed, the program goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the keeper died before the prctl above, no death signal would ever come; a changed parent
    // id reveals that.
    if (::getppid() != self) ::_exit(127);
    // A blocked mask and ignored signals survive exec, so both are reset for the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[4], argv + 4);
    const int err = errno;
    ssize_t ignored = ::write(exec_report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(program, program);  // whichever of the two runs first
  ::close(exec_report[1]);
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(exec_report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    int status;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    write_report(report, {KeeperReport::START_FAILED, exec_error, -1});
    return 127;
  }
  write_report(report, {KeeperReport::STARTED, 0, program});
  ::close(report);
  // The program's standard streams are the program's alone now: its output
  // ends when it and its descendants end.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }

  std::optional<int> program_status;
  for (;;) {
    pollfd watch[2] = {{lifeline, POLLIN, 0}, {children, POLLIN, 0}};
    const int rc = ::poll(watch, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A closed write end shows as POLLHUP, which POLLIN alone would not catch; the read then
    // returns 0. Bytes that do arrive are discarded.
    if (watch[0].revents) {
      char buffer[64];
      const ssize_t got = ::read(lifeline, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;  // the owner let go
    }
    if (watch[1].revents) {
      signalfd_siginfo info;
      while (::read(children, &info, sizeof info) < 0 && errno == EINTR) {
      }
      int status = 0;
      pid_t reaped;
      // Several SIGCHLDs can merge into one, so every ended child is reaped here, adopted orphans
      // included.
      while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (reaped == program) program_status = decode_status(status);
      }
      if (program_status) break;
    }
  }
  // Runs on both ways out. A status kept from a program that ended by itself is not overwritten; a
  // program killed here normally yields 137, the same as the fallback below.
  clear_tree(program, program_status);
  return program_status.value_or(128 + SIGKILL);
}

}  // namespace kestrune::platform
