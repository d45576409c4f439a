#!/usr/bin/env bash
# Where the test run's processor time goes: runs every CTest entry of a built
# test tree, as the test command runs them (its sanitizer options, an empty
# HOME, a private TMPDIR, one private Xvfb display for all), and lists each
# entry's user and system time, its own and that of everything it started,
# also of what it left running: each entry runs under a process that adopts
# its orphans and waits for them. The dearest come first.
#
#   bash scripts/test_cpu_listing.sh [build folder] [CTest regex]
#
# The build folder defaults to build/test (the test command's). KESTRUNE_CPU_JOBS
# sets how many entries run at once (default: the number of processors), and
# KESTRUNE_CPU_TOP how many lines are printed (default 20). The whole listing,
# tab-separated (processor s, user s, sys s, wall s, status, entry), is kept in
# the build folder as test_cpu_listing.tsv. The entries that must run alone
# (RUN_SERIAL) run one by one after the others; those that set up a fixture
# run first. Last comes the whole run's processor time and what the shared
# display server took beyond the entries.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build/test}" && pwd)"
regex="${2:-}"
export KESTRUNE_CPU_JOBS="${KESTRUNE_CPU_JOBS:-$(nproc)}"
export KESTRUNE_CPU_TOP="${KESTRUNE_CPU_TOP:-20}"

export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=23"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=23"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
export KESTRUNE_TESTS_NEED_DISPLAY=1
cd "$build"
filter=()
if [ -n "$regex" ]; then
  filter=(-R "$regex")
fi
entries="$(mktemp)"
ctest --show-only=json-v1 "${filter[@]}" > "$entries"
source "$here/scripts/test_checks.sh"
kestrune_enter_check_folders
status=0
# The whole run's time, the shared display server's among it: what it takes
# beyond the entries' sum is that server's (and this listing's own) cost.
whole="$(mktemp)"
/usr/bin/time -o "$whole" -f "%U %S" xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  python3 "$here/scripts/test_cpu_listing.py" "$entries" "$build/test_cpu_listing.tsv" || status=$?
awk -v listing="$build/test_cpu_listing.tsv" '
  FILENAME == listing { entries += $1; next }
  { whole = $1 + $2 }
  END { printf "%11.1f processor s of the whole run, %.1f beyond the entries (the shared display server, the listing)\n",
               whole, whole - entries }' "$build/test_cpu_listing.tsv" "$whole"
rm -f "$entries" "$whole"
kestrune_check_test_run "$status" "$build"
