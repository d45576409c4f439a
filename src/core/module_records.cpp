/*
 * Implements a counting semaphore on a mutex and condition variable, a move-only lease that gives
 * its slot back, and the process-wide instance for result downloads.
 */
#include "core/module_records.h"

#include <fmt/format.h>

#include "core/error.h"

namespace kestrune {

BoundedSlots::BoundedSlots(int capacity) : capacity_(capacity) {
  if (capacity < 1) throw Error(fmt::format("名额数量无效：{}", capacity));
}

void BoundedSlots::acquire() {
  std::unique_lock lock(mutex_);
  // The predicate is checked again after each wake-up, so held_ never passes capacity_.
  freed_.wait(lock, [this] { return held_ < capacity_; });
  ++held_;
}

bool BoundedSlots::try_acquire_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, timeout, [this] { return held_ < capacity_; })) return false;
  ++held_;
  return true;
}

// With a zero timeout the predicate is still tested, so a free slot is taken at once.
bool BoundedSlots::try_acquire() { return try_acquire_for(std::chrono::steady_clock::duration::zero()); }

void BoundedSlots::release() {
  {
    std::lock_guard lock(mutex_);
    if (held_ == 0) throw Error("下载名额释放次数超过占用次数");
    --held_;
  }
  // Notified after the lock is dropped, so the woken thread need not wait for it.
  freed_.notify_one();
}

int BoundedSlots::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  if (this != &other) {
    reset();
    slots_ = other.slots_;
    other.slots_ = nullptr;
  }
  return *this;
}

void SlotLease::reset() noexcept {
  if (slots_ == nullptr) return;
  BoundedSlots* slots = slots_;
  // Cleared first, so a second reset() releases nothing.
  slots_ = nullptr;
  try {
    slots->release();
  } catch (...) {
    // A lease only exists for a held slot; the count cannot be zero here.
  }
}

BoundedSlots& result_download_slots() {
  static BoundedSlots slots(RESULT_DOWNLOAD_SLOT_COUNT);
  return slots;
}

}  // namespace kestrune
