#pragma once
// The threads that share out work, in one place: a group of threads joined
// together, a pool that runs queued jobs in order, and the parts of one piece
// of work run side by side. Every thread is named (its OS name cut to 15
// bytes) and registered for stack reports while it runs.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
  // dropped. Throws std::system_error when no thread can be started.
  void start(std::string name, std::function<void()> body);
  // Waits for every thread started so far.
  void join() noexcept;
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

// At most `threads` threads that run queued jobs in the order given; a thread
// starts when a job arrives that no idle one will take. What escapes a job is
// dropped: a job reports its own outcome. Closing (or the destructor) either
// drops the jobs not yet begun or lets them finish, then joins the threads.
class WorkerPool {
 public:
  enum class OnClose { drop_waiting, finish_waiting };
  // Threads are named `name`, or `name` followed by 1, 2, ... when numbered.
  WorkerPool(int threads, std::string name, OnClose on_close, bool numbered = false);
  ~WorkerPool() { close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. Throws std::system_error only when no thread runs and none
  // can be started; the job is then not queued.
  void submit(std::function<void()> job);
  void close() noexcept;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool closing = false;
  };
  void serve();

  const std::size_t size_;
  const std::string name_;
  const OnClose on_close_;
  const bool numbered_;
  Queue queue_;
  ThreadGroup threads_;
};

// body(part) for every part in [0, parts): part 0 on the calling thread, each
// other part on a thread of its own named `name`. Returns when every part is
// done, rethrowing the first failure in part order.
void run_parts(int parts, const std::string& name, const std::function<void(int part)>& body);

}  // namespace kestrune::platform
