#pragma once
// The paid requests of this process whose reply is still on its way: sent,
// and not yet answered in a form that the recovery journal can fetch again
// later. A process that ends now loses exactly these results, already charged
// at the provider; the closing window names their count before it lets the
// seller leave. Any thread.
#include <cstddef>

namespace kestrune::paid_requests {

// One request from just before it leaves until its reply is written down
// (or the send failed): counted while it lives, or until `answered`.
class OnWire {
 public:
  OnWire() noexcept;
  ~OnWire();
  OnWire(const OnWire&) = delete;
  OnWire& operator=(const OnWire&) = delete;
  // The reply is recorded: a process ending from now on loses nothing of it.
  void answered() noexcept;

 private:
  bool counted_ = true;
};

// The requests counted now.
std::size_t on_wire() noexcept;

}  // namespace kestrune::paid_requests
