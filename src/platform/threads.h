#pragma once
// Named daemon threads. Every thread the system starts goes through
// spawn_daemon: it is named, catches everything that escapes its body and hands
// it to the thread-exception hook, and is registered so that stall reports can
// show its stack. The process may end while daemon threads run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

using ThreadExceptionHook = std::function<void(const std::string& thread_name, std::exception_ptr)>;

// The name the operating system keeps for a thread: at most 15 bytes, cut at a
// UTF-8 character boundary.
std::string os_thread_name(std::string_view name);

// Installs the hook for failures that escape a daemon thread's body.
void set_thread_exception_hook(ThreadExceptionHook hook);

// Starts a detached thread. The OS name is cut to 15 bytes (at a UTF-8
// boundary); the full name is kept for reports and the hook.
void spawn_daemon(std::string name, std::function<void()> body);

// Registers the calling thread for stack capture under `name` until the
// returned object is destroyed (for the main thread and threads not started by
// spawn_daemon).
class ThreadRegistration {
 public:
  explicit ThreadRegistration(std::string name);
  ~ThreadRegistration();
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

// The full name of the calling thread ("" when not registered).
std::string current_thread_name();
// The OS thread id of the calling thread.
long current_thread_id();

struct ThreadStack {
  long tid = 0;
  std::string name;
  std::vector<std::string> frames;  // outermost call first
};

// Snapshots the call stacks of every registered thread, the caller included.
// Threads that do not answer within `timeout` are listed with no frames.
std::vector<ThreadStack> capture_registered_stacks(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(500));


// A stop signal that waiting threads can sleep on: a run and the image client it
// builds share one, so a pause between polls ends the moment Stop is pressed.
class StopEvent {
 public:
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Waits until the event is set or `timeout` has passed; true when set.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace kestrune::platform
