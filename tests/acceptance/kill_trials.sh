#!/usr/bin/env bash
# Random kill trials of the interrupted batch scenario (interrupted_batch_test.cpp):
# each trial takes a fresh random seed and a random kill point of the test's own
# kinds, runs the test once and keeps its log; the end prints a tally and the
# seed and kill point of every failure.
#
#   tests/acceptance/kill_trials.sh --build DIR [-n TRIALS] [-j PARALLEL] [--tasks N]
#                                   [--malloc-check] [--out DIR]
#
# --malloc-check runs every trial under glibc's checking allocator
# (MALLOC_CHECK_=3 through libc_malloc_debug, a random MALLOC_PERTURB_ each
# trial); an AddressSanitizer build needs none. A trial fails on a test failure
# and on any allocator or sanitizer report in its log.
set -uo pipefail

build=""
trials=10
parallel=3
tasks=200
malloc_check=0
out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    -n) trials="$2"; shift 2 ;;
    -j) parallel="$2"; shift 2 ;;
    --tasks) tasks="$2"; shift 2 ;;
    --malloc-check) malloc_check=1; shift ;;
    --out) out="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ -x "$build/tests/test_acceptance" ]] || { echo "no test_acceptance under --build $build" >&2; exit 2; }
out="${out:-$build/kill_trials}"
mkdir -p "$out"
: >"$out/tally.txt"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# A sanitizer build reports as the test command has it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}"
debug_malloc=/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0
if [[ $malloc_check == 1 && ! -e $debug_malloc ]]; then
  echo "no $debug_malloc: MALLOC_CHECK_ would be ignored" >&2
  exit 2
fi

# A random kill point: while creations go out, while results are saved (at
# most 13/20 of the batch: a tenth meets each creation fault), or in the
# closing steps.
kill_point() {
  local pick=$((RANDOM % 20))
  if ((pick < 9)); then
    echo "creations:$((1 + RANDOM % (tasks * 9 / 10)))"
  elif ((pick < 18)); then
    echo "saved:$((1 + RANDOM % (tasks * 13 / 20)))"
  else
    echo "settled:$tasks"
  fi
}

trial() {  # index seed kill perturb
  local i="$1" seed="$2" kill="$3" perturb="$4" log="$out/trial_$1.log" status=0
  local -a env=(KESTRUNE_ACCEPTANCE_TASKS="$tasks" KESTRUNE_ACCEPTANCE_KILL="$kill"
                KESTRUNE_ACCEPTANCE_SEED="$seed" KESTRUNE_ACCEPTANCE_FAULTS=1
                KESTRUNE_ACCEPTANCE_REPORT="$out/trial_$i.json")
  if [[ $malloc_check == 1 ]]; then
    env+=(LD_PRELOAD="$debug_malloc" MALLOC_CHECK_=3 MALLOC_PERTURB_="$perturb")
  fi
  env "${env[@]}" nice "$build/tests/test_acceptance" --gtest_filter='KillPoints/InterruptedBatch.*' \
    >"$log" 2>&1 || status=$?
  local report=""
  if grep -qE 'malloc\(\)|malloc_consolidate|free\(\): |double free|corrupted (size|double)|AddressSanitizer|LeakSanitizer|runtime error:|程序因致命错误意外结束' "$log"; then
    report=" (allocator, sanitizer or fault report)"
    [[ $status -ne 0 ]] || status=99
  fi
  if [[ $status -eq 0 ]]; then
    echo "trial $i seed $seed kill $kill perturb $perturb: passed"
  else
    echo "trial $i seed $seed kill $kill perturb $perturb: FAILED$report, see $log"
  fi
}

for ((i = 1; i <= trials; ++i)); do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n; done
  seed=$(( (RANDOM << 15 | RANDOM) % 1000000 ))
  trial "$i" "$seed" "$(kill_point)" "$((1 + RANDOM % 255))" | tee -a "$out/tally.txt" &
done
wait
passed=$(grep -c ': passed$' "$out/tally.txt" || true)
failed=$(grep -c ': FAILED' "$out/tally.txt" || true)
echo "== $passed passed, $failed failed of $((passed + failed)) trials ($tasks tasks each); logs in $out"
grep ': FAILED' "$out/tally.txt" || true
