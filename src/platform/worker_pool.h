#pragma once
// The threads that share out work, in one place: a group of threads joined
// together, a pool that runs queued jobs in order, and the parts of one piece
// of work run side by side. Every thread is named (its OS name cut to 15
// bytes) and registered for stack reports while it runs.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::platform {

// Threads that each run one body, joined by join() or the destructor.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts a thread named `name` running `body`; what escapes the body is
  // dropped. Throws PlatformError, with the sentence spawn_daemon gives, when
  // no thread can be started.
  void start(std::string name, std::function<void()> body);
  // Waits for every thread started so far.
  void join() noexcept;
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

// At most `threads` threads that run queued jobs in the order given; a thread
// starts when a job arrives that no idle one will take. What escapes a job is
// dropped: a job reports its own outcome.
//
// Closing (or the destructor) drops the jobs not yet begun or lets them
// finish, then joins the threads; or, with leave_running, drops them and
// returns at once. A job running then finishes on its own thread, which then
// ends: nothing waits for it, neither the pool's owner nor the end of the
// process (the threads are daemons). Such a job must own or share all it
// reaches, and report through a channel it shares.
class WorkerPool {
 public:
  enum class OnClose { drop_waiting, finish_waiting, leave_running };
  // Threads are named `name`, or `name` followed by 1, 2, ... when numbered.
  WorkerPool(int threads, std::string name, OnClose on_close, bool numbered = false);
  ~WorkerPool() { close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts every thread now rather than as jobs arrive, so that a failure to
  // start is known before any job is given. Throws PlatformError only when
  // not one thread runs and none can be started; a pool that could start
  // only some keeps those and never asks for more.
  void start_all();
  // Queues a job. Throws PlatformError only when no thread runs and none can
  // be started; the job is then not queued.
  void submit(std::function<void()> job);
  void close() noexcept;

 private:
  // Shared with daemon threads, which outlive the pool.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool closing = false;
  };
  static void serve(Queue& queue);
  // Called with the queue's mutex held.
  void start_thread();

  std::size_t size_;
  const std::string name_;
  const OnClose on_close_;
  const bool numbered_;
  const std::shared_ptr<Queue> queue_;
  std::size_t started_ = 0;
  ThreadGroup threads_;  // empty with leave_running
};

// body(part) for every part in [0, parts): part 0 on the calling thread, each
// other part on a thread of its own named `name`. Returns when every part is
// done, rethrowing the first failure in part order.
void run_parts(int parts, const std::string& name, const std::function<void(int part)>& body);

}  // namespace kestrune::platform
