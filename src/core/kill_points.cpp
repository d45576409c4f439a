/*
 * Keeps one process-wide hook in an atomic pointer.
 */
#include "core/kill_points.h"

#include <atomic>

namespace kestrune::kill_points {

namespace {

std::atomic<Hook>& installed() {
  static std::atomic<Hook> hook{nullptr};
  return hook;
}

}  // namespace

void install(Hook hook) { installed().store(hook); }

void reach(std::string_view point) {
  // Loaded once, so the pointer tested is the one called.
  if (Hook hook = installed().load()) hook(point);
}

}  // namespace kestrune::kill_points
