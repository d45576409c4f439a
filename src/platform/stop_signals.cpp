/*
 * Turns stop signals into a lasting flag and a byte in a pipe, so that an event loop can react
 * outside the handler. install_stop_signals sets up the pipe and then the handlers;
 * take_stop_signal empties the pipe and reads the flag.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>

namespace kestrune::platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The signals this process handles: one ignored when the program started
// (nohup) stays ignored.
std::atomic<bool> g_handled[std::size(kStopSignals)];
// Never reset, so take_stop_signal keeps returning true after the first signal.
std::atomic<bool> g_received{false};
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// Async-signal-safe only: atomics, sigaction and write.
void on_stop_signal(int) {
  const int saved_errno = errno;
  g_received.store(true);
  // All handled signals go back to default together, so SIGINT after SIGTERM also ends the
  // process.
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (g_handled[i].load()) set_disposition(kStopSignals[i], SIG_DFL);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already says the same.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace

void install_stop_signals() {
  if (g_read_fd.load() >= 0) return;
  int fds[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the drain loop stops
  // once it is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_write_fd.store(fds[1]);
  g_read_fd.store(fds[0]);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction was {};
    if (::sigaction(kStopSignals[i], nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    // Marked before the handler goes in, so a signal arriving at once still resets this entry.
    g_handled[i].store(true);
    set_disposition(kStopSignals[i], on_stop_signal);
  }
}

int stop_signal_fd() noexcept { return g_read_fd.load(); }

bool take_stop_signal() noexcept {
  const int fd = g_read_fd.load();
  if (fd >= 0) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  return g_received.load();
}

}  // namespace kestrune::platform
