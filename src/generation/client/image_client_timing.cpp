/*
 * Runs a client's waits through its own pause when one is set, otherwise through a stoppable sleep
 * on the steady clock.
 */
#include "generation/client/image_client_timing.h"

#include <algorithm>
#include <thread>

namespace kestrune {

bool ImageClientTiming::wait(ClientClock::duration length, const std::function<bool()>& stopped) const {
  return pause ? pause(length, stopped) : interruptible_pause(length, stopped);
}

bool interruptible_pause(ClientClock::duration length, const std::function<bool()>& stopped) {
  const ClientClock::time_point until = ClientClock::now() + length;
  constexpr ClientClock::duration kStep = std::chrono::milliseconds(100);
  for (;;) {
    // Looked at before the time left, so a stop is reported even when the wait has just run out.
    if (stopped && stopped()) return true;
    const ClientClock::duration left = until - ClientClock::now();
    if (left <= ClientClock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min(left, kStep));
  }
}

}  // namespace kestrune
