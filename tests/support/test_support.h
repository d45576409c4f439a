#pragma once
// Helpers shared by the tests.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/skips.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

// A private temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  // For a test that runs part of itself as another user (see
  // with_permissions_binding): a folder that user may enter and read, below
  // folders it may pass through whatever TMPDIR is.
  struct ForOtherUsers {};
  explicit TempDir(ForOtherUsers);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / fs::u8path(name); }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) environment variables for one test and puts
// the old values back afterwards. Only for tests that start no threads first.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard& set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points $DISPLAY, while `env` lives, at a private display of the shared
// display's size, for tests that a shared display's other windows or pointer
// would disturb. One server serves the whole process and lives as long as it,
// since Tk keeps its connection open after its window has gone. False when
// Xvfb could not start.
bool use_private_display(EnvGuard& env);

// Runs `body` where file and folder permissions bind: as the user "nobody"
// in a child process when the tests run as root, directly otherwise. Returns
// its result (100 and up: the child could not run it).
int with_permissions_binding(const std::function<int()>& body);

// The id of a process that has ended and been reaped: what a killed program's
// files name once it is gone.
long ended_process_id();

// The state letter of a process as /proc shows it ('Z' for one ended but not
// yet reaped), or 0 once it is gone, also when it ends while it is read.
char process_state(long pid);

std::string read_file(const fs::path& p);
// The bytes of a small MP4 file as a relay sends one: an "ftyp" box, then
// `body` bytes of stand-in media.
std::string mp4_bytes(std::size_t body);
void write_file(const fs::path& p, const std::string& bytes);
// Whether `needle` occurs in `haystack`.
bool contains(const std::string& haystack, const std::string& needle);
// The permission bits of `p` (and the set-id and sticky bits); throws when
// `p` cannot be examined.
mode_t mode_of(const fs::path& p);
// The names directly in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder);
// The names that appear directly in `folder` while `work` runs, in order:
// "+name" for a file made under that name, ">name" for one renamed into it.
std::vector<std::string> names_made_during(const fs::path& folder, const std::function<void()>& work);

// Runs a program and captures its exit status; the environment gets `env`
// (NAME=value) on top of the current one.
struct RunResult {
  int status = -1;
  std::string output;  // stdout and stderr
};
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      int timeout_seconds = 60);

// Starts this test program again in a process of its own that runs only the
// test `test_name` ("Suite.Test"), for a test that kills it at a moment of
// its choosing. The environment is the current one with `env` (NAME=value,
// each replacing a variable of that name) on top; standard output and error
// go to `log`. Returns the process id, -1 when it could not start; the caller
// kills and reaps it.
long start_self_test(const std::string& test_name, const std::vector<std::string>& env, const fs::path& log);

}  // namespace kestrune::testing
