#pragma once
// Child processes from argument lists, never through a shell, with the key
// variables removed from their environment.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

struct SpawnOptions {
  std::vector<std::string> extra_env;   // NAME=value added to the scrubbed environment
  std::optional<std::filesystem::path> working_dir;
  bool new_process_group = false;        // job-object stand-in: its own group
  bool kill_with_parent = false;         // PR_SET_PDEATHSIG(SIGKILL)
  bool pipe_stdin = false, pipe_stdout = false;  // unpiped streams are inherited
  // Descriptors the child keeps under their own numbers; every other one
  // above standard error is closed at exec.
  std::vector<int> inherit_fds;
};

struct ChildProcess {
  int pid = -1;
  int stdin_fd = -1;   // when piped
  int stdout_fd = -1;  // when piped
};

// Starts `argv[0]` (looked up on PATH) with `argv`. Throws PlatformError with a
// Chinese message when it cannot be started. With `kill_with_parent` the child
// is forked by a thread that lives as long as the process, so it ends with the
// process and not with the calling thread.
ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child; returns its exit status (128 + signal when killed), or
// -1 when `pid` is not a child of this process.
int wait_process(int pid);
// Reaps a detached child on a thread of its own once it ends, so that it
// leaves no zombie behind.
void reap_in_background(int pid);
// Kills the child's process group (or the child alone).
void kill_process_group(int pid);

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses itself): field 3, the state, comes first. Empty once
// the process is gone, also when it ends while its entry is read.
std::vector<std::string> process_stat_fields(long pid);
// The parent's id of the process `pid` (/proc), -1 when it is gone.
long parent_process_id(long pid);

// Whether the process now running as `pid` may have written something last
// changed at `written` (seconds since the epoch): it runs (a zombie does not)
// and it started no later than that, so a process that took over the id of a
// dead one is not mistaken for it. A process of another user counts as
// running. False for ids below 1.
bool process_may_have_written(long pid, long long written);

// Opens a file or folder with the desktop's default application (xdg-open),
// detached; throws PlatformError when xdg-open cannot be started.
void open_with_default_app(const std::filesystem::path& target);

// The same, reporting how the opener ended: `on_exit` gets xdg-open's exit
// status (0 when the desktop took the file, 128 + signal when it was killed,
// -1 when it could not be waited for) on a thread of its own, so the caller
// never waits for the desktop. Throws PlatformError when xdg-open cannot be
// started; `on_exit` is then never called.
void open_with_default_app_reporting(const std::filesystem::path& target, std::function<void(int status)> on_exit);
// Opens a folder in the desktop's file manager through the reporting opener:
// only a path naming an existing directory, made absolute, and as xdg-open's
// one argument. A file, a missing path or an empty text opens nothing and
// gives false. Throws PlatformError, as the reporting opener does, when
// xdg-open cannot be started.
bool open_folder(const std::filesystem::path& folder, std::function<void(int status)> on_exit);
// A Chinese text for a failure status of that opener.
std::string default_app_failure_text(int status);
// A Chinese text for an opener that could not be started (the PlatformError's
// os_error): xdg-open missing, or the system's reason.
std::string default_app_start_failure_text(int os_error);

// Opening a web address (open_address.cpp).
// Opens an http or https address in the desktop's default browser (xdg-open
// from an argument list), detached. Any other text (a file, another scheme,
// blanks or control characters) is refused with PlatformError, so nothing but
// an address ever reaches xdg-open; so is a failed start.
void open_web_address(const std::string& address);

}  // namespace kestrune::platform
