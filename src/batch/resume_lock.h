#pragma once
// The lock of a batch's resume records. Not recursive: the submission
// checkpoint takes it from inside the image client's call, so a thread that
// called the client while holding it would wait on itself for ever. The lock
// knows which thread holds it, so that mistake fails at once instead of
// hanging the task, and a task can check before it calls the client.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune::batch {

class ResumeLock {
 public:
  // Waits for the lock. Throws kestrune::Error when the calling thread
  // already holds it.
  void lock();
  bool try_lock();
  void unlock();

  // Whether the calling thread holds the lock.
  bool held_by_this_thread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Called with the time the lock was held, at every release (measurements);
  // set before any other thread uses the lock.
  void set_hold_observer(std::function<void(std::chrono::nanoseconds)> observer) { observer_ = std::move(observer); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::chrono::steady_clock::time_point acquired_{};
  std::function<void(std::chrono::nanoseconds)> observer_;
};

// The image client is never called while the calling thread holds `lock`. In
// debug builds a call that would break this throws kestrune::Error before
// anything is sent; release builds rely on ResumeLock::lock to refuse the
// checkpoint's own attempt.
void expect_resume_lock_free(const ResumeLock& lock);

}  // namespace kestrune::batch
