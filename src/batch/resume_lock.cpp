/*
 * Pairs a plain mutex with the id of its holder, which lets a thread recognise its own hold before
 * it touches the mutex.
 */
#include "batch/resume_lock.h"

#include "core/error.h"

namespace kestrune::batch {

namespace {

[[noreturn]] void held_already() {
  throw Error("任务记录锁不可重入：本线程已持有该锁，不能在持锁时调用图片接口或再次加锁。");
}

}  // namespace

void ResumeLock::lock() {
  if (held_by_this_thread()) held_already();
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  if (observer_) acquired_ = std::chrono::steady_clock::now();
}

bool ResumeLock::try_lock() {
  // A std::mutex must not be tried by the thread that owns it, so that case is answered first.
  if (held_by_this_thread()) return false;
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  if (observer_) acquired_ = std::chrono::steady_clock::now();
  return true;
}

void ResumeLock::unlock() {
  if (observer_) observer_(std::chrono::steady_clock::now() - acquired_);
  // Cleared before the mutex is released; afterwards it could erase the next holder's id.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

void expect_resume_lock_free(const ResumeLock& lock) {
#ifndef NDEBUG
  if (lock.held_by_this_thread())
    throw Error("内部错误：持有任务记录锁时调用了图片接口；本项未发送。");
#else
  (void)lock;
#endif
}

}  // namespace kestrune::batch
