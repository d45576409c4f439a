#pragma once
// Polls a condition for things that happen on another thread or in another
// process. The limit is a safety net against hangs, not a measured duration.
#include <chrono>
#include <thread>

namespace kestrune::testing {

template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kestrune::testing
