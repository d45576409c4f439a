#include "platform/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/threads.h"

namespace kestrune::platform {

void ThreadGroup::start(std::string name, std::function<void()> body) {
  threads_.emplace_back([name = std::move(name), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
    ThreadRegistration registration(name);
    try {
      body();
    } catch (...) {
      // The body reports its own failures; a thread may not end the process.
    }
  });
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
      numbered_(numbered) {}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(queue_.mutex);
  if (queue_.jobs.size() + 1 > queue_.idle && threads_.size() < size_) {
    try {
      threads_.start(numbered_ ? name_ + std::to_string(threads_.size() + 1) : name_, [this] { serve(); });
    } catch (...) {
      if (threads_.size() == 0) throw;  // nothing would ever run the job
      // Fewer threads than asked for still get through the jobs.
    }
  }
  queue_.jobs.push_back(std::move(job));
  lock.unlock();
  queue_.wake.notify_one();
}

void WorkerPool::serve() {
  Queue& q = queue_;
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
    std::lock_guard lock(queue_.mutex);
    queue_.closing = true;
    if (on_close_ == OnClose::drop_waiting) queue_.jobs.clear();
  }
  queue_.wake.notify_all();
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
