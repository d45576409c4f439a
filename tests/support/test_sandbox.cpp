#include "support/test_sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSandboxVariable = "KESTRUNE_TEST_SANDBOX";
// TMPDIR as the test program found it, before the sandbox took its place.
constexpr const char* kOuterTmpVariable = "KESTRUNE_TEST_OUTER_TMPDIR";

// Never destroyed: the folder is removed after the static objects' destructors.
fs::path& owned_sandbox = *new fs::path;
pid_t sandbox_owner = 0;

void set_variable(const char* name, const fs::path& value) {
  if (::setenv(name, value.c_str(), 1) != 0) throw std::runtime_error(std::string("setenv failed: ") + name);
}

fs::path made_folder(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0 || ::chmod(folder.c_str(), mode) != 0)
    throw std::runtime_error("cannot make " + folder.string());
  return folder;
}

// Whether a user other than the owner may pass through every folder from the
// root down to `folder`.
bool others_pass(const fs::path& folder) {
  std::error_code ec;
  const fs::path full = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(full, ec)) return false;
  for (fs::path at = full;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (at == at.root_path()) return true;
  }
}

void remove_tree(const fs::path& root) {
  std::error_code ec;
  // Tests may leave folders without rights behind; open them up first.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root, ec);
}

// A process of its own, outside this one's process group and not its child,
// that removes the folder once this process and every child forked from it
// have ended however they ended (a crash or a kill included): threads that
// the program leaves running may still write there while the process exits.
// It waits on the end of a pipe that only those processes hold open.
void start_sandbox_reaper(const fs::path& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != fds[0]) ::close(fd);
      char byte;
      while (::read(fds[0], &byte, 1) != 0 && errno == EINTR) {
      }
      remove_tree(root);
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  // fds[1] stays open, unseen by programs this one starts, until it ends.
}

}  // namespace

void enter_test_sandbox() {
  if (const char* inherited = std::getenv(kSandboxVariable); inherited && *inherited) return;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path outer = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  // Short names: a fixture's path is part of many a failure line, whose
  // reason the program cuts at 80 characters.
  std::string pattern = (outer / "kt-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a test folder under " + outer.string());
  const fs::path root = pattern;
  owned_sandbox = root;
  sandbox_owner = ::getpid();
  // Others may pass through (never list) the folder and its temporary
  // folder, so that a fixture made there for a test's unprivileged half
  // stays reachable when TMPDIR itself is.
  ::chmod(root.c_str(), 0711);
  // Without XAUTHORITY the X library reads the display's cookie from the
  // home folder; a desktop's own display keeps working with the new one.
  if (const char* home = std::getenv("HOME"); home && *home && !std::getenv("XAUTHORITY")) {
    const fs::path cookie = fs::path(home) / ".Xauthority";
    if (::access(cookie.c_str(), R_OK) == 0) set_variable("XAUTHORITY", cookie);
  }
  set_variable(kOuterTmpVariable, outer);
  set_variable("HOME", made_folder(root / "h", 0700));
  set_variable("XDG_CONFIG_HOME", made_folder(root / "c", 0700));
  set_variable("XDG_DATA_HOME", made_folder(root / "d", 0700));
  set_variable("XDG_CACHE_HOME", made_folder(root / "k", 0700));
  set_variable("XDG_STATE_HOME", made_folder(root / "s", 0700));
  set_variable("XDG_RUNTIME_DIR", made_folder(root / "r", 0700));
  set_variable("TMPDIR", made_folder(root / "t", 0711));
  // The per-user folders follow these before the XDG ones; the user's own
  // session bus (and the keyring behind it) is out of reach with its runtime
  // folder.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "DBUS_SESSION_BUS_ADDRESS", "XDG_DESKTOP_DIR"}) ::unsetenv(name);
  set_variable(kSandboxVariable, root);
  start_sandbox_reaper(root);
}

void leave_test_sandbox() {
  if (owned_sandbox.empty() || sandbox_owner != ::getpid()) return;
  remove_tree(owned_sandbox);
  owned_sandbox.clear();
}

bool display_required() {
  const char* value = std::getenv("KESTRUNE_TESTS_NEED_DISPLAY");
  return value && std::string_view(value) == "1";
}

// The folder goes after everything else of the process has ended, the
// destructors of static objects included (the task history's, for one,
// writes its last records at exit), whether main returns or exit() is called.
__attribute__((destructor)) void remove_test_sandbox_at_exit() { leave_test_sandbox(); }

fs::path temp_root_for_other_users() {
  std::vector<fs::path> candidates{fs::temp_directory_path()};
  if (const char* outer = std::getenv(kOuterTmpVariable); outer && *outer) candidates.emplace_back(outer);
  for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm"}) candidates.emplace_back(shared);
  for (const fs::path& candidate : candidates)
    if (others_pass(candidate)) return candidate;
  throw std::runtime_error("no temporary folder that other users may reach");
}

}  // namespace kestrune::testing
