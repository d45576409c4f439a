# Sourced by the test command: the folders a test run is given, and what is
# checked after it. The tests run with HOME at an empty folder and TMPDIR at
# a private one only its owner may enter; both must be empty again at the
# end. Each skipped test is listed with its reason, and a skip that is not a
# child-process entry (a test only another test's child runs) fails the run.
# When tests failed, their names come again at the end, after all output.

# Makes the run's folders below the caller's TMPDIR (else /tmp) and exports
# what the tests read: HOME, TMPDIR (mode KESTRUNE_TEST_TMPDIR_MODE, default
# 700) and KESTRUNE_TEST_SKIP_LOG, a file beside them.
kestrune_enter_check_folders() {
  local outer="${TMPDIR:-/tmp}"
  # Short names: a fixture's path is part of many a failure line, whose
  # reason the program cuts at 80 characters.
  kestrune_check_home="$(mktemp -d "$outer/kh-XXXXXX")"
  kestrune_check_tmp="$(mktemp -d "$outer/kt-XXXXXX")"
  chmod "${KESTRUNE_TEST_TMPDIR_MODE:-700}" "$kestrune_check_tmp"
  export KESTRUNE_TEST_SKIP_LOG="$(mktemp "$outer/kestrune-skipped-XXXXXX")"
  export HOME="$kestrune_check_home"
  export TMPDIR="$kestrune_check_tmp"
}

# Fails (status 1) when `folder` holds anything, listing what (the first 40).
kestrune_check_left_empty() {
  local what="$1" folder="$2" left waited=0
  # Each test program's folder goes as soon as the program and what it
  # forked have ended, which may come just after CTest saw it end.
  while [ -n "$(ls -A "$folder")" ] && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  left="$(cd "$folder" && find . -mindepth 1 -printf '%y %p\n' | sort | head -n 40)"
  if [ -n "$left" ]; then
    echo "FAILED: the tests left files in $what ($folder):" >&2
    sed 's/^/  /' <<< "$left" >&2
    return 1
  fi
  echo "checked: nothing left in $what"
}

# Prints how many tests were skipped and why; fails (status 1) on any skip
# that is not a child-process entry. Lines: program, test, reason (tabs).
kestrune_check_skips() {
  local log="$1" total unexpected
  total="$(wc -l < "$log")"
  echo "skipped tests: $total"
  if [ "$total" -gt 0 ]; then
    cut -f3 "$log" | sort | uniq -c | sort -rn | sed 's/^/  /'
  fi
  unexpected="$(awk -F'\t' '$3 !~ /^child-process entry: / { print "  " $1 " " $2 ": " $3 }' "$log")"
  if [ -n "$unexpected" ]; then
    echo "FAILED: tests skipped that must run here:" >&2
    printf '%s\n' "$unexpected" >&2
    return 1
  fi
}

# Repeats the names of the failed tests that CTest noted in `build`.
kestrune_repeat_failed_tests() {
  local failed="$1/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    echo "FAILED tests ($(wc -l < "$failed")), their output is above:" >&2
    sed 's/^[0-9]*:/  /' "$failed" >&2
  fi
}

# After CTest ended with `status` in `build`: every check, the failed tests'
# names last; the run's folders are removed. Returns non-zero when the tests
# or any check failed.
kestrune_check_test_run() {
  local status="$1" build="$2" checks=0
  kestrune_check_left_empty "HOME" "$HOME" || checks=1
  kestrune_check_left_empty "TMPDIR" "$TMPDIR" || checks=1
  kestrune_check_skips "$KESTRUNE_TEST_SKIP_LOG" || checks=1
  chmod -R u+rwX "$kestrune_check_home" "$kestrune_check_tmp" 2>/dev/null || true
  rm -rf "$kestrune_check_home" "$kestrune_check_tmp" "$KESTRUNE_TEST_SKIP_LOG"
  if [ "$status" -ne 0 ]; then
    kestrune_repeat_failed_tests "$build"
    return "$status"
  fi
  return "$checks"
}
