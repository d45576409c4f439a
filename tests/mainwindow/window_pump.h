#pragma once
// Runs the window's event loop until a condition holds, for the window tests
// whose results arrive through workers and the UI queue.
#include <chrono>
#include <thread>

#include "ui/tk.h"

namespace kestrune::testing {

// True once `done()` holds; false when `limit` passed first.
template <class Condition>
bool pump_until(ui::Tk& tk, Condition done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    tk.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace kestrune::testing
