/*
 * Carries messages between the page and the template host process over two file descriptors.
 * read_host_events blocks on the host's output and fills a HostEventQueue, which another thread
 * empties; host_ready_proof judges a single report, and write_launch_line sends the start request
 * the other way. The queue's mutex covers both the events and the end mark.
 */
#include "mockups/host_events.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/platform_error.h"

namespace kestrune::mockups {

void HostEventQueue::push(HostEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// An empty result means only that nothing waits now. finish comes after the last push, so a caller
// that sees finished() and then pops until empty has had every report.
std::optional<HostEvent> HostEventQueue::pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  HostEvent front = std::move(events_.front());
  events_.pop_front();
  return front;
}

size_t HostEventQueue::size() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void HostEventQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
}

bool HostEventQueue::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

namespace {

void take_line(const std::string& line, HostEventQueue& queue) {
  // The parser refuses bytes that are not UTF-8 as well as broken JSON.
  HostEvent value = HostEvent::parse(line, nullptr, false);
  if (!value.is_discarded()) queue.push(std::move(value));
}

}  // namespace

void read_host_events(int fd, HostEventQueue& queue) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of output and a read error both end the loop, and what was received so far is still
    // used.
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take_line(pending.substr(start, end - start), queue);
    // Keeps only the unfinished tail: after `{}` and a line break followed by `{"a`, the three
    // characters `{"a` wait for the next read.
    pending.erase(0, start);
  }
  // A last line without its line break still counts.
  if (!pending.empty()) take_line(pending, queue);
  ::close(fd);
  queue.finish();
}

bool host_ready_proof(const HostEvent& event) {
  if (!event.is_object()) return false;
  auto exactly_true = [&](const char* key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_boolean() && it->get<bool>();
  };
  auto size = [&](const char* key) -> std::optional<double> {
    const auto it = event.find(key);
    if (it == event.end()) return 0.0;
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto width = size("width"), height = size("height");
  // The bound is strict: 21 x 400 passes, 20 x 400 does not. A size that is present but not a
  // number fails outright.
  return exactly_true("visible") && exactly_true("ui_ready") && width && height && std::min(*width, *height) > 20;
}

void write_launch_line(int fd, std::string_view bytes) {
  // SIGPIPE is held back on this thread for the write; one raised by it is
  // taken off again before the mask is restored.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int failure = 0;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    // A pipe may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  if (failure == EPIPE) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Thrown only after the signal mask is restored. The errno was saved at the failed write, since
  // later calls may change it. `fd` stays open for the caller.
  if (failure) throw platform::PlatformError("无法向套图运行器发送启动请求：" + platform::os_error_text(failure), failure);
}

}  // namespace kestrune::mockups
