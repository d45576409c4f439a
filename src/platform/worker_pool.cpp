#include "platform/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "platform/stack.h"
#include "platform/thread_start.h"
#include "platform/threads.h"

namespace kestrune::platform {

void ThreadGroup::start(std::string name, std::function<void()> body) {
  try {
    threads_.emplace_back([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
      ThreadRegistration registration(name);
      // As on a daemon: a crash report still comes from a thread whose
      // stack overflowed.
      ScopedSignalStack signal_stack;
      try {
        body();
      } catch (...) {
        // The body reports its own failures; a thread may not end the process.
      }
    });
  } catch (const std::system_error& e) {
    throw thread_start_failure(name, e);
  }
}

void ThreadGroup::join() noexcept {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

WorkerPool::WorkerPool(int threads, std::string name, OnClose on_close, bool numbered)
    : size_(static_cast<std::size_t>(std::max(1, threads))),
      name_(std::move(name)),
      on_close_(on_close),
      numbered_(numbered),
      queue_(std::make_shared<Queue>()) {}

void WorkerPool::start_thread() {
  std::string name = numbered_ ? name_ + std::to_string(started_ + 1) : name_;
  if (on_close_ == OnClose::leave_running)
    spawn_daemon(std::move(name), [queue = queue_] { serve(*queue); });
  else
    threads_.start(std::move(name), [queue = queue_.get()] { serve(*queue); });
  ++started_;
}

void WorkerPool::start_all() {
  std::lock_guard lock(queue_->mutex);
  while (started_ < size_) {
    try {
      start_thread();
    } catch (...) {
      if (started_ == 0) throw;
      size_ = started_;  // fewer threads only slow the jobs down
    }
  }
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(queue_->mutex);
  if (queue_->jobs.size() + 1 > queue_->idle && started_ < size_) {
    try {
      start_thread();
    } catch (...) {
      if (started_ == 0) throw;  // nothing would ever run the job
      // Fewer threads than asked for still get through the jobs.
    }
  }
  queue_->jobs.push_back(std::move(job));
  lock.unlock();
  queue_->wake.notify_one();
}

void WorkerPool::serve(Queue& q) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(q.mutex);
      ++q.idle;
      q.wake.wait(lock, [&] { return q.closing || !q.jobs.empty(); });
      --q.idle;
      if (q.jobs.empty()) return;  // closing, and nothing left to run
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may end the worker.
    }
  }
}

void WorkerPool::close() noexcept {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closing = true;
    if (on_close_ != OnClose::finish_waiting) queue_->jobs.clear();
  }
  queue_->wake.notify_all();
  threads_.join();
}

void run_parts(int parts, const std::string& name, const std::function<void(int part)>& body) {
  const std::size_t count = static_cast<std::size_t>(std::max(1, parts));
  std::vector<std::exception_ptr> failures(count);
  const auto part = [&](std::size_t i) {
    try {
      body(static_cast<int>(i));
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  {
    ThreadGroup threads;
    for (std::size_t i = 1; i < count; ++i) threads.start(name, [&part, i] { part(i); });
    part(0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune::platform
