#pragma once
// A process-wide table replaced whole: readers get the old or the new value,
// never a mix. The lock is held only to copy or swap the pointer (libstdc++
// 12's std::atomic<std::shared_ptr> is not clean under ThreadSanitizer).
#include <memory>
#include <mutex>
#include <utility>

namespace kestrune {

template <class T>
class SharedSnapshot {
 public:
  explicit SharedSnapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_.swap(next);
    }
    // The old value is released outside the lock.
  }

  // Builds the next value from the current one; concurrent updates are
  // serialised so none is lost.
  template <class F>
  void update(F&& make_next) {
    std::lock_guard<std::mutex> writer(writer_);
    store(std::make_shared<const T>(make_next(*load())));
  }

 private:
  mutable std::mutex mu_;
  std::mutex writer_;
  std::shared_ptr<const T> value_;
};

}  // namespace kestrune
