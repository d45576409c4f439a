#pragma once
// The two ways a test may decline to run, each spelled once so that a CI run
// can tell them apart from any other skip.
#include <gtest/gtest.h>

#include "support/test_sandbox.h"

namespace kestrune::testing {

// The reason every skip of a test that only another test's child process
// runs begins with; the test command lets these through and fails any other.
inline constexpr const char* kChildEntry = "child-process entry";

}  // namespace kestrune::testing

// In a test body or SetUp: goes on when `available` holds; otherwise fails
// where a display is required, else skips, saying `why` either way.
#define KESTRUNE_NEED_DISPLAY(available, why)                                               \
  do {                                                                                      \
    if (!(available)) {                                                                     \
      if (::kestrune::testing::display_required())                                          \
        GTEST_FAIL() << why << " (KESTRUNE_TESTS_NEED_DISPLAY is set: a display is needed)"; \
      else                                                                                  \
        GTEST_SKIP() << why;                                                                \
    }                                                                                       \
  } while (0)

// In a test that only another test's child process runs: skips it, saying
// `why`, in every other process.
#define KESTRUNE_SKIP_CHILD_ENTRY(why) GTEST_SKIP() << ::kestrune::testing::kChildEntry << ": " << why
