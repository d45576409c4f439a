#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/fd_close.h"
#include "platform/keystore.h"
#include "platform/platform_error.h"
#include "platform/threads.h"

namespace kestrune::platform {

namespace {

// The program file for argv[0]: as given when it holds a "/", else the first
// executable match on PATH. Looked up here because the child of a threaded
// process may do nothing but async-signal-safe calls before exec.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Everything the child needs, prepared before fork.
struct Plan {
  std::string program;
  std::vector<std::string> argv, env;
  std::optional<std::filesystem::path> working_dir;
  bool new_group = false, kill_with_parent = false;
  bool pipe_stdin = false, pipe_stdout = false;
  std::vector<int> inherit_fds;
};

ChildProcess fork_and_exec(Plan& plan) {
  std::vector<char*> argv = c_strings(plan.argv);
  std::vector<char*> envp = c_strings(plan.env);
  std::string workdir = plan.working_dir ? plan.working_dir->string() : std::string();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fds : {in_pipe, out_pipe, report}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  if ((plan.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (plan.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close_all();
    throw PlatformError("无法启动程序：" + plan.argv[0] + "：" + os_error_text(err), err);
  }

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_all();
    throw PlatformError("无法启动程序：" + plan.argv[0] + "：" + os_error_text(err), err);
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only, up to exec.
    if (plan.kill_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report[1], errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (plan.new_group && ::setpgid(0, 0) != 0) child_fail(report[1], errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (plan.pipe_stdin && ::dup2(in_pipe[0], 0) < 0) child_fail(report[1], errno);
    if (plan.pipe_stdout && ::dup2(out_pipe[1], 1) < 0) child_fail(report[1], errno);
    // Descriptors opened without O_CLOEXEC elsewhere in the process stay here.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    for (int fd : plan.inherit_fds) {
      if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report[1], errno);
    }
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) child_fail(report[1], errno);
    ::execve(plan.program.c_str(), argv.data(), envp.data());
    child_fail(report[1], errno);
  }

  close_fd(report[1]);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    std::string where = child_err == ENOENT && plan.working_dir ? "：" + workdir : std::string();
    throw PlatformError("无法启动程序：" + plan.argv[0] + where + "：" + os_error_text(child_err), child_err);
  }
  ChildProcess child;
  child.pid = pid;
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  return child;
}

// PR_SET_PDEATHSIG fires when the thread that forked ends, not the process.
// Children that must live exactly as long as the process are therefore forked
// by one thread that never ends.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* guard = new std::mutex;  // outlives static destruction, like the thread
    static Spawner* current = nullptr;
    std::lock_guard<std::mutex> lock(*guard);
    // A forked copy of this process has no spawner thread of its own.
    if (!current || current->owner_ != ::getpid()) current = new Spawner;
    return *current;
  }

  ChildProcess run(Plan& plan) {
    Request request;
    request.plan = &plan;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&request);
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return request.done; });
    if (request.failure) std::rethrow_exception(request.failure);
    return request.child;
  }

 private:
  struct Request {
    Plan* plan = nullptr;
    ChildProcess child;
    std::exception_ptr failure;
    bool done = false;
  };

  Spawner() : owner_(::getpid()) {
    spawn_daemon("process-spawner", [this] { serve(); });
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        r->child = fork_and_exec(*r->plan);
      } catch (...) {
        r->failure = std::current_exception();
      }
      lock.lock();
      r->done = true;
      cv_.notify_all();
    }
  }

  pid_t owner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

}  // namespace

void reap_in_background(int pid) {
  spawn_daemon("child-reaper", [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) throw PlatformError("无法启动程序：没有指定程序。", EINVAL);
  Plan plan;
  plan.program = resolve_program(argv[0]);
  if (plan.program.empty()) throw PlatformError("无法启动程序：" + argv[0] + "：" + os_error_text(ENOENT), ENOENT);
  plan.argv = argv;
  plan.env = child_environment(options.extra_env);
  plan.working_dir = options.working_dir;
  plan.new_group = options.new_process_group;
  plan.kill_with_parent = options.kill_with_parent;
  plan.pipe_stdin = options.pipe_stdin;
  plan.pipe_stdout = options.pipe_stdout;
  plan.inherit_fds = options.inherit_fds;
  if (plan.kill_with_parent) return Spawner::instance().run(plan);
  return fork_and_exec(plan);
}

int wait_process(int pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

// The boot time in seconds since the epoch ("btime" of /proc/stat).
long long boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      long long value = 0;
      in >> value;
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

std::vector<std::string> process_stat_fields(long pid) {
  // A stream's getline turns a read of an entry whose process has just ended
  // into a failed stream; an iterator over its buffer would throw instead.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

long parent_process_id(long pid) {
  const std::vector<std::string> fields = process_stat_fields(pid);
  return fields.size() > 1 ? std::strtol(fields[1].c_str(), nullptr, 10) : -1;
}

bool process_may_have_written(long pid, long long written) {
  if (pid < 1) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::vector<std::string> fields = process_stat_fields(pid);
  // Without its record the process cannot be judged: it counts as running.
  if (fields.size() < 20) return true;
  if (fields[0] == "Z" || fields[0] == "X") return false;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long long boot = boot_time();
  if (ticks <= 0 || boot <= 0) return true;
  // Field 22, the start in clock ticks after boot; the boot time is whole
  // seconds, so allow a little on either side.
  const long long started = boot + std::strtoll(fields[19].c_str(), nullptr, 10) / ticks;
  return started <= written + 2;
}

void kill_process_group(int pid) {
  if (pid <= 0) return;  // kill(0) or kill(-1) would reach far more than the child
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  else ::kill(pid, SIGKILL);
}

namespace {

// Starts xdg-open on the absolute form of `target`, in a session of its own;
// returns its process id.
pid_t start_opener(const std::filesystem::path& target) {
  // Absolute, so that a name beginning with "-" is never read as an option.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(target, ec);
  if (ec) path = target;
  std::vector<std::string> args{"xdg-open", path.string()};
  std::vector<std::string> env = child_environment();
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own session: the viewer it starts outlives this program's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw PlatformError("无法用默认程序打开：" + path.string() + "：" + default_app_start_failure_text(rc), rc);
  }
  return pid;
}

}  // namespace

void open_with_default_app(const std::filesystem::path& target) { reap_in_background(start_opener(target)); }

void open_with_default_app_reporting(const std::filesystem::path& target, std::function<void(int status)> on_exit) {
  const pid_t pid = start_opener(target);
  spawn_daemon("default-app-opener", [pid, on_exit = std::move(on_exit)] {
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int result = -1;
    if (rc == pid) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (on_exit) on_exit(result);
  });
}

std::string default_app_start_failure_text(int os_error) {
  // The failure is the opener's, never the file's: ENOENT here means that
  // xdg-open itself is missing.
  return os_error == ENOENT ? std::string("系统没有安装打开命令 xdg-open（请安装 xdg-utils）")
                            : "无法启动系统打开命令 xdg-open（" + os_error_text(os_error) + "）";
}

std::string default_app_failure_text(int status) {
  // xdg-open's documented exit codes.
  switch (status) {
    case 1:
      return "系统打开命令的参数有误（xdg-open 退出码 1）";
    case 2:
      return "文件不存在（xdg-open 退出码 2）";
    case 3:
      return "找不到打开此类文件所需的程序（xdg-open 退出码 3）";
    case 4:
      return "系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）";
    default:
      if (status > 128) return "系统打开命令被信号 " + std::to_string(status - 128) + " 终止";
      return "系统打开命令失败（xdg-open 退出码 " + std::to_string(status) + "）";
  }
}

bool open_folder(const std::filesystem::path& folder, std::function<void(int status)> on_exit) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return false;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return false;
  open_with_default_app_reporting(absolute, std::move(on_exit));
  return true;
}

}  // namespace kestrune::platform
