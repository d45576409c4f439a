#!/usr/bin/env bash
# Sets up, builds every test with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs them all; the GUI tests run on a private Xvfb display, the whole
# run with an empty HOME and a private TMPDIR that must stay empty (see
# scripts/test_checks.sh). Its last line, also after a failure, is the run's
# wall time and processor time, after the names of any failed tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/run_times.sh" "test command"
trap kestrune_print_times EXIT
bash "$here/scripts/setup.sh"
build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON
cmake --build "$build"
# Any sanitizer report fails the run.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=23"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=23"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
cd "$build"
# A GUI test that cannot reach its display fails here: a display that never
# came up must not pass for a green GUI suite.
export KESTRUNE_TESTS_NEED_DISPLAY=1
source "$here/scripts/test_checks.sh"
kestrune_enter_check_folders
# KESTRUNE_TEST_REGEX runs only the CTest entries it matches.
filter=()
if [ -n "${KESTRUNE_TEST_REGEX:-}" ]; then
  filter=(-R "$KESTRUNE_TEST_REGEX")
fi
status=0
# -noreset: a server that resets whenever its last client leaves refuses or
# drops a program that connects meanwhile, which no desktop does.
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  ctest --output-on-failure -j "$(nproc)" --timeout 600 "${filter[@]}" || status=$?
kestrune_check_test_run "$status" "$build"
