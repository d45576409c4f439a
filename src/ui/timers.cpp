/*
 * Keeps one-shot callbacks under ids and drops them when they run or are cancelled. TclTimers
 * gives Tcl one dispatcher command for its timers: `arm` queues that command with an id, and when
 * Tcl calls it the id leads back to the function in the shared state. ManualTimers keeps a plain
 * list and runs an entry only when asked.
 */
#include "ui/timers.h"

#include <map>
#include <string>

#include "ui/tk.h"

namespace kestrune::ui {

struct TclTimers::State {
  Tk& tk;
  std::string dispatcher;  // the Tcl command every timer calls with its id
  TimerId next = 1;
  struct Armed {
    std::string tcl_id;
    std::function<void()> fn;
  };
  std::map<TimerId, Armed> armed;
};

TclTimers::TclTimers(Tk& tk) : state_(std::make_shared<State>(State{.tk = tk})) {
  state_->dispatcher = tk.unique_name("kestrune_timer");
  // The command holds the state weakly, so it does not keep it alive, and a call that comes after
  // the state is gone does nothing.
  std::weak_ptr<State> weak = state_;
  tk.create_command(state_->dispatcher, [weak](const std::vector<std::string>& args) {
    auto st = weak.lock();
    if (!st || args.size() != 1) return std::string();
    auto it = st->armed.find(std::stoull(args[0]));
    if (it == st->armed.end()) return std::string();
    // Off the list before it runs: a body that arms or cancels timers sees
    // itself as done.
    std::function<void()> fn = std::move(it->second.fn);
    st->armed.erase(it);
    fn();
    return std::string();
  });
}

TclTimers::~TclTimers() {
  try {
    // Cancelling comes before the dispatcher is removed, so no queued script is left calling a
    // missing command. It goes through the Tk, which must still be alive here.
    for (const auto& [id, armed] : state_->armed) state_->tk.eval({"after", "cancel", armed.tcl_id});
    state_->armed.clear();
    state_->tk.eval({"rename", state_->dispatcher, ""});
  } catch (...) {
  }
}

TimerId TclTimers::arm(const std::string& when, std::function<void()> fn) {
  State& s = *state_;
  const TimerId id = s.next++;
  // The id is taken first because it is part of the queued script. Tcl runs that script only from
  // the event loop, so the entry below is in place in time; if eval throws, nothing is recorded.
  const std::string tcl_id = s.tk.eval({"after", when, Obj::list({s.dispatcher, std::to_string(id)})});
  s.armed.emplace(id, State::Armed{tcl_id, std::move(fn)});
  return id;
}

TimerId TclTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return arm(std::to_string(std::max<long long>(0, delay.count())), std::move(fn));
}

TimerId TclTimers::after_idle(std::function<void()> fn) { return arm("idle", std::move(fn)); }

void TclTimers::cancel(TimerId id) {
  auto it = state_->armed.find(id);
  if (it == state_->armed.end()) return;
  state_->tk.eval({"after", "cancel", it->second.tcl_id});
  state_->armed.erase(it);
}

size_t TclTimers::pending() const { return state_->armed.size(); }

TimerId ManualTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  pending_.push_back({next_, delay, false, std::move(fn)});
  return next_++;
}

TimerId ManualTimers::after_idle(std::function<void()> fn) {
  pending_.push_back({next_, std::chrono::milliseconds(0), true, std::move(fn)});
  return next_++;
}

void ManualTimers::cancel(TimerId id) {
  cancelled_.push_back(id);
  std::erase_if(pending_, [id](const Pending& p) { return p.id == id; });
}

bool ManualTimers::run(TimerId id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id != id) continue;
    // The function is moved out and its entry erased before the call, because the body may arm or
    // cancel timers and so shift the vector. A body that throws still counts as run.
    std::function<void()> fn = std::move(it->fn);
    pending_.erase(it);
    try {
      fn();
    } catch (...) {
      report_callback_failure(std::current_exception());
    }
    return true;
  }
  return false;
}

size_t ManualTimers::run_pending() {
  // The ids are copied because bodies may change the list. A timer cancelled by an earlier body is
  // no longer found and is not counted.
  std::vector<TimerId> ids;
  for (const auto& p : pending_) ids.push_back(p.id);
  size_t ran = 0;
  for (TimerId id : ids) ran += run(id) ? 1 : 0;
  return ran;
}

}  // namespace kestrune::ui
