#pragma once
// Child processes from argument lists, never through a shell, with the key
// variables removed from their environment.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

struct SpawnOptions {
  std::vector<std::string> extra_env;   // NAME=value added to the scrubbed environment
  std::optional<std::filesystem::path> working_dir;
  bool new_process_group = false;        // job-object stand-in: its own group
  bool kill_with_parent = false;         // PR_SET_PDEATHSIG(SIGKILL)
  bool pipe_stdin = false, pipe_stdout = false;
};

struct ChildProcess {
  int pid = -1;
  int stdin_fd = -1;   // when piped
  int stdout_fd = -1;  // when piped
};

// Starts `argv[0]` (looked up on PATH) with `argv`. Throws kestrune::Error with a
// Chinese message when it cannot be started.
ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child; returns its exit status (128 + signal when killed).
int wait_process(int pid);
// Kills the child's process group (or the child alone).
void kill_process_group(int pid);

// Opens a file or folder with the desktop's default application (xdg-open).
void open_with_default_app(const std::filesystem::path& target);

}  // namespace kestrune::platform
