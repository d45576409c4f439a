#pragma once
// A provider that reads every request of a path whole and answers it only
// once the test opens the gate: replies on their way for as long as the test
// looks, then sent whether or not the client still waits (a process killed
// meanwhile never takes them). The state outlives the test's object: the
// fake's threads may still hold it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/provider_fake.h"

namespace kestrune::testing {

class HeldReplies {
 public:
  // Holds every POST of `path` at `fake` but the first `at_once`, which are
  // answered at once, then answers `reply`.
  void hold(ProviderFake& fake, const std::string& path = PROVIDER_EDITS_PATH,
            ProviderReply reply = ProviderReply::image(), std::size_t at_once = 0) {
    fake.set_responder(path, gate(std::move(reply), at_once));
  }
  // Holds every GET of `path` the same way: a client stays inside a query
  // (which costs nothing) for as long as the test looks.
  void hold_queries(ProviderFake& fake, const std::string& path, ProviderReply reply) {
    fake.set_get_responder(path, gate(std::move(reply)));
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  // Lets `count` more of the held requests (or of those still to come) be
  // answered; the rest stay held.
  void release(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    state_->released += count;
    state_->changed.notify_all();
  }
  // Requests that reached the gate so far.
  std::size_t held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
  }

 private:
  ProviderFake::Responder gate(ProviderReply reply, std::size_t at_once = 0) {
    return [state = state_, reply = std::move(reply), at_once](const ProviderRequest&) {
      std::unique_lock lock(state->mutex);
      if (state->answered < at_once) {
        ++state->answered;
        return std::optional<ProviderReply>(reply);
      }
      ++state->held;
      state->changed.notify_all();
      // A gate never opened still lets the fake stop.
      state->changed.wait_for(lock, std::chrono::minutes(2), [&] { return state->open || state->released > 0; });
      if (!state->open && state->released > 0) --state->released;
      return std::optional<ProviderReply>(reply);
    };
  }

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    std::size_t answered = 0;  // at once, before the gate
    std::size_t released = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrune::testing
