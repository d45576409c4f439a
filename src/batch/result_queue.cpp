/*
 * Holds finished results in a fixed row of slots: push fills the slot at tail_, try_pop empties
 * the one at head_. Both indexes only grow under mutex_, so equal indexes mean nothing is waiting.
 */
#include "batch/round_state.h"

namespace kestrune::batch {

void ResultQueue::push(ResultItem item) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tail_ >= slots_.size()) return;
    slots_[tail_++] = std::move(item);
  }
  changed_.notify_all();
}

std::optional<ResultItem> ResultQueue::try_pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (head_ == tail_) return std::nullopt;
  return std::move(slots_[head_++]);
}

void ResultQueue::wait(ClientClock::duration length) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, length, [this] { return head_ != tail_; });
}

bool ResultQueue::wait_put(std::size_t count, ClientClock::duration length) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts puts, not waiting items: after three pushes and two pops, a count of 3 is met.
  return changed_.wait_for(lock, length, [this, count] { return tail_ >= count; });
}

std::size_t ResultQueue::put_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tail_;
}

}  // namespace kestrune::batch
