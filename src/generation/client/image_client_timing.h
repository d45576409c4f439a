#pragma once
// The clock and the pauses of an image client: the monotonic clock that its
// diagnostic timings and download deadlines read, and the pause between result
// download attempts. Runs keep the defaults; tests put in a clock and a pause
// of their own so that nothing sleeps.
#include <chrono>
#include <functional>

namespace kestrune {

using ClientClock = std::chrono::steady_clock;

// Waits `length`, or less once `stopped` (when set) answers true; returns true
// when it ended because of the stop.
using ClientPause = std::function<bool(ClientClock::duration length, const std::function<bool()>& stopped)>;

struct ImageClientTiming {
  std::function<ClientClock::time_point()> now;  // unset: the steady clock
  ClientPause pause;                             // unset: interruptible_pause
  // A result download that has not got its bytes this long after it began
  // waiting for a slot leaves the task as a pending result.
  ClientClock::duration download_deadline = std::chrono::minutes(30);
  // Longest single wait for a download slot before the stop and the deadline
  // are looked at again.
  ClientClock::duration slot_wait = std::chrono::milliseconds(500);
  // A transfer still receiving after this long is ended and begun again.
  ClientClock::duration attempt_limit = std::chrono::seconds(120);
  // A task still not finished this long after its polling began stays a
  // pending result, to be fetched later.
  ClientClock::duration poll_deadline = std::chrono::minutes(30);

  ClientClock::time_point clock() const { return now ? now() : ClientClock::now(); }
  bool wait(ClientClock::duration length, const std::function<bool()>& stopped) const;
};

// Sleeps in steps of at most 100 ms, looking at `stopped` before each; true
// when it was stopped. A zero or negative length only looks once.
bool interruptible_pause(ClientClock::duration length, const std::function<bool()>& stopped);

// Seconds between two readings, as a floating-point number.
inline double seconds_between(ClientClock::time_point from, ClientClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace kestrune
