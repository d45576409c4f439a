#pragma once
// A running leftover_child (tests/leftover_child/): the stand-in for a
// program killed in the middle of its work, with the lines it printed up to
// "ready". Killed and reaped when it goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kestrune::testing {

struct LeftoverChild {
  int pid = -1;
  std::vector<std::string> made;

  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    platform::wait_process(pid);
    pid = -1;
  }
  ~LeftoverChild() { kill(); }
};

// Reads lines until "ready" (false when the child ends or is silent for long).
inline bool read_until_ready(int fd, std::vector<std::string>& lines) {
  using namespace std::chrono_literals;
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "ready") return true;
      lines.push_back(line);
    }
  }
  return false;
}

// Starts `program` with `args` and waits for its "ready".
inline void start_leftover_child(LeftoverChild& child, const std::string& program,
                                 const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::ChildProcess started = platform::spawn_process(argv, options);
  child.pid = started.pid;
  const bool ready = read_until_ready(started.stdout_fd, child.made);
  ::close(started.stdout_fd);
  ASSERT_TRUE(ready) << "the child never got ready";
}

}  // namespace kestrune::testing
