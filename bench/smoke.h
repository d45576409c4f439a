#pragma once
// The tests run every benchmark once (label bench-smoke) with
// KESTRUNE_BENCH_SMOKE set, only to show that it still runs to its end: its
// pictures and inputs are then small, and its figures mean nothing.
#include <cstdlib>

namespace kestrune::bench {

inline bool smoke_run() {
  const char* value = std::getenv("KESTRUNE_BENCH_SMOKE");
  return value && *value && *value != '0';
}

// `full` in a measuring run, `smoke` in a smoke run.
template <class T>
T full_or_smoke(T full, T smoke) {
  return smoke_run() ? smoke : full;
}

}  // namespace kestrune::bench
