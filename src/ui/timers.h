#pragma once
// Timers that can be cancelled: each one-shot timer gets an id, and `cancel`
// with that id stops it from running. Tk-thread only. TclTimers runs them on
// the interpreter's `after` queue; ManualTimers holds them until a test runs
// them, so no test waits for a clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::ui {

class Tk;

// 0 is no timer.
using TimerId = std::uint64_t;

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once after `delay`; a failing body is reported as a failing
  // callback.
  virtual TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs `fn` once when the event loop is next idle.
  virtual TimerId after_idle(std::function<void()> fn) = 0;
  // Stops a pending timer; an id that already ran, was cancelled or is 0
  // changes nothing.
  virtual void cancel(TimerId id) = 0;
};

// Over Tcl's `after` and `after cancel`. Timers still pending when this
// object ends are cancelled, so none runs into what its owner destroyed.
class TclTimers : public Timers {
 public:
  explicit TclTimers(Tk& tk);
  ~TclTimers() override;
  TclTimers(const TclTimers&) = delete;
  TclTimers& operator=(const TclTimers&) = delete;

  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  TimerId after_idle(std::function<void()> fn) override;
  void cancel(TimerId id) override;
  // How many are pending.
  size_t pending() const;

  struct State;

 private:
  TimerId arm(const std::string& when, std::function<void()> fn);
  std::shared_ptr<State> state_;
};

// Timers that run only when the test says so.
class ManualTimers : public Timers {
 public:
  struct Pending {
    TimerId id = 0;
    std::chrono::milliseconds delay{0};
    bool idle = false;
    std::function<void()> fn;
  };

  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  TimerId after_idle(std::function<void()> fn) override;
  void cancel(TimerId id) override;

  const std::vector<Pending>& pending() const { return pending_; }
  // Every id handed to cancel(), in order, pending or not.
  const std::vector<TimerId>& cancelled() const { return cancelled_; }
  // Runs the pending timer `id` (taken off the list first); false when none.
  bool run(TimerId id);
  // Runs what is pending now, in the order armed (timers armed meanwhile
  // wait for the next call); returns how many ran.
  size_t run_pending();

 private:
  TimerId next_ = 1;
  std::vector<Pending> pending_;
  std::vector<TimerId> cancelled_;
};

}  // namespace kestrune::ui
