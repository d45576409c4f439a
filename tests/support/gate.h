#pragma once
// A flag that one thread raises and others wait for: it holds a job or a
// task body until the test's condition holds, without any timing.
#include <condition_variable>
#include <mutex>

namespace kestrune::testing {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace kestrune::testing
