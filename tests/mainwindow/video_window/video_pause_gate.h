#pragma once
// Holds every pause of the video task client (its clock's on_pause) until the
// test opens the gate, and counts the pauses that reached it: a worker waits
// there as for a video still being made or a download between its tries.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrune::testing {

class VideoPauseGate {
 public:
  void pause() {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // True once `count` pauses have reached the gate; false after a minute.
  bool wait_reached(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_ >= count; });
  }
  std::size_t reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reached_ = 0;
  bool open_ = false;
};

}  // namespace kestrune::testing
