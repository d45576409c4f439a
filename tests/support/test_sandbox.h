#pragma once
// Every test program's own home: the shared test main points HOME, the XDG
// folders and TMPDIR at a fresh folder before any test runs (and before any
// thread starts), so that nothing a test, the program under test or a helper
// it starts (openbox, D-Bus, the keyring) reads or writes lands in the
// user's own folders, and whatever a killed child leaves behind goes with it.
#include <filesystem>

namespace kestrune::testing {

// Makes the folder and points the environment at it, unless this process
// inherited one from a test program that started it (a child sees what its
// parent set up, and its parent removes it). Throws when it cannot be made.
void enter_test_sandbox();
// Removes the folder this process made, with everything in it; nothing in
// any other process, nor in a child forked from this one.
void leave_test_sandbox();

// Whether a test that cannot reach its display fails instead of skipping:
// set (KESTRUNE_TESTS_NEED_DISPLAY=1) by the test command, where a display
// that never came up must not pass for a green GUI suite.
bool display_required();

// A folder where a test that runs part of itself as another user makes its
// fixtures: every folder above it lets others pass, whatever TMPDIR is (a
// folder only root may enter included).
std::filesystem::path temp_root_for_other_users();

}  // namespace kestrune::testing
