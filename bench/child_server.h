#pragma once
// A loopback fake server in a process of its own, so that a bench's CPU time
// and memory are those of the client alone. The child makes the server,
// scripts it, hands its address back through a pipe and serves until the
// parent closes `stop_fd` (see stop()). Made before the bench starts any
// thread.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace kestrune::bench {

struct ServerProcess {
  pid_t pid = -1;
  int stop_fd = -1;
  std::string url;

  void stop() {
    if (pid <= 0) return;
    close(stop_fd);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// `script` prepares the `Server` and returns the address to hand back;
// nullopt when the child could not start.
template <class Server, class Script>
std::optional<ServerProcess> start_server_process(Script script) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    {
      Server server;
      const std::string url = script(server);
      if (write(ready[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
      close(ready[1]);
      char c;
      while (read(stop[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  char buffer[512];
  const ssize_t n = read(ready[0], buffer, sizeof buffer);
  close(ready[0]);
  if (n <= 0) return std::nullopt;
  return ServerProcess{pid, stop[1], std::string(buffer, static_cast<std::size_t>(n))};
}

}  // namespace kestrune::bench
