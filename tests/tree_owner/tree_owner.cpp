// A process that owns a tree and then waits to be killed: the tests kill it
// with SIGKILL and watch the tree end with it.
// Arguments: the keeper program, the program to start, its launch line.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process_tree.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // A test that fails before it kills us must not leave the tree behind: it
  // would hold the test's output open and the test runner would wait on it.
  const pid_t test = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test) return 4;
  kestrune::platform::ProcessTree tree(argv[1]);
  kestrune::platform::Process host = tree.start({argv[2]});
  tree.attach(host);
  const std::string line = std::string(argv[3]) + "\n";
  if (::write(host->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  host->close_stdin();
  std::printf("%d\n", host->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
