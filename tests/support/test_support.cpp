/*
 * Gives the tests temporary folders, environment changes that undo themselves, small file helpers
 * and several ways to run work in another process. TempDir and EnvGuard put things back in their
 * destructors, so their scope decides how long a folder or variable lasts. The process helpers
 * share no state but differ in who reaps: start_self_test hands its caller a running child, while
 * the others that fork wait for theirs before returning.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/test_sandbox.h"
#include "support/x11_windows.h"

extern char** environ;

namespace kestrune::testing {

// mkdtemp writes the final name over the X's, so the template must be a mutable string.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestrune-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Only root can switch to another user later, so only root needs a base folder whose parents all
// let others pass.
TempDir::TempDir(ForOtherUsers) {
  const fs::path root = ::geteuid() == 0 ? temp_root_for_other_users() : fs::temp_directory_path();
  std::string tmpl = (root / "kestrune-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the folder as 0700; this makes it 0755, so another user can list and enter it
  // but not write.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before increment descends into the entry, so a closed folder is opened in time. A
    // failure here does not end the walk, because increment overwrites ec before the condition
    // reads it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// Only the first call for a name saves the old value: with A unset, setting it to 1 and then 2
// still ends with A unset.
EnvGuard& EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
  return *this;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The literal is split because the f of ftyp would otherwise be read as another hex digit of \x18.
// The header is 12 bytes, so a body of 10 gives 22 bytes.
std::string mp4_bytes(std::size_t body) {
  // Spelled with its length: the box size's zero bytes would end a C string.
  static constexpr char kFtyp[] = "\x00\x00\x00\x18" "ftypmp42";
  return std::string(kFtyp, sizeof kFtyp - 1) + std::string(body, 'v');
}

// The watch is in place before the work starts, and the kernel queues events until they are read
// afterwards. Creating a.tmp and renaming it to a within the folder gives "+a.tmp", ">a".
// Subfolders are not watched.
std::vector<std::string> names_made_during(const fs::path& folder, const std::function<void()>& work) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot watch " + folder.string());
  }
  try {
    work();
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[8192];
  // The descriptor is non-blocking, so an empty queue ends the loop instead of hanging it.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      names.push_back(std::string((event->mask & IN_CREATE) ? "+" : ">") + event->name);
      // Records vary in length: len counts the name with its padding zeros.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return names;
}

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

mode_t mode_of(const fs::path& p) {
  return static_cast<mode_t>(fs::status(p).permissions() & fs::perms::mask);
}

// Sorted because directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// For root the body runs in a forked child, so its changes to memory are lost and only the low 8
// bits of its result come back. 100 means the rights could not be dropped, 101 that the child did
// not exit normally; a body should return neither.
int with_permissions_binding(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  // The child changes its group first, since after setuid it would no longer have the right to.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Runs this same executable with one test selected and returns without waiting; the caller must
// reap the child. Returns -1 when the spawn fails.
long start_self_test(const std::string& test_name, const std::vector<std::string>& env, const fs::path& log) {
  auto replaced = [&](std::string_view kv) {
    // The name is compared with its '=', so an own HOME=/x replaces HOME=/a but leaves HOMEPATH=/b
    // alone.
    const std::string_view name = kv.substr(0, kv.find('=') + 1);
    for (const std::string& own : env)
      if (std::string_view(own).substr(0, own.find('=') + 1) == name) return true;
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) envp.push_back(*e);
  for (const std::string& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // File actions run in order: stdout must be the log before stderr is duplicated from it.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, self.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  return failed ? -1 : pid;
}

// argv[0] must be a path, as execv does not search PATH; a failed exec gives status 127. An env
// entry without '=' removes that variable. Death by a signal gives 128 plus its number, so a
// time-out's SIGKILL gives 137.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeout_seconds) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) ::unsetenv(kv.c_str());
      else ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  bool done = false;
  char buf[4096];
  // Each round empties the pipe before checking the child, which could otherwise block on a full
  // pipe and never exit.
  while (!done) {
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      done = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.output += "\n[killed after time-out]";
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Collects what the child wrote between the last read and its end.
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

char process_state(long pid) {
  const std::vector<std::string> fields = platform::process_stat_fields(pid);
  return fields.empty() ? 0 : fields[0][0];
}

bool use_private_display(EnvGuard& env) {
  // Constructed on the first call and shared by later ones until the program exits; env only
  // points DISPLAY at it.
  static PrivateDisplay display("1600x1000x24");
  if (!display.ok()) return false;
  env.set("DISPLAY", display.name());
  return true;
}

// Reaping matters: an unreaped child would remain as a zombie and its id would still name a
// process.
long ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace kestrune::testing
