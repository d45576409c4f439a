/*
 * Counts unanswered OnWire objects in one process-wide atomic.
 */
#include "records/paid_requests.h"

#include <atomic>

namespace kestrune::paid_requests {

namespace {

std::atomic<std::size_t> g_on_wire{0};

}  // namespace

OnWire::OnWire() noexcept { g_on_wire.fetch_add(1); }

OnWire::~OnWire() { answered(); }

void OnWire::answered() noexcept {
  // The destructor calls this again; a second subtraction would wrap the unsigned count.
  if (!counted_) return;
  counted_ = false;
  g_on_wire.fetch_sub(1);
}

std::size_t on_wire() noexcept { return g_on_wire.load(); }

}  // namespace kestrune::paid_requests
