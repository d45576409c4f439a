#!/usr/bin/env bash
# The full acceptance run of an image-to-image batch under injected faults, on
# the Release build: the scenario of tests/acceptance/interrupted_batch_test.cpp
# (the driven program against the relay fake, killed, started again, resumed,
# old results fetched) at 200 tasks, once per kill point:
#
#   early       the fake has accepted a tenth of the creations
#   mid-batch   half of the batch is saved
#   late        thirteen twentieths of the batch are saved (130 of 200: a tenth
#               of the batch meets each of the three creation faults, so the
#               first run can save at most seven tenths)
#   settlement  the run bar counts every task ended: the run is in its closing
#               steps (waiting for its threads, gathering the unfinished photos,
#               writing the unfinished list)
#
# and a fault-free run of 300 tasks at concurrency 20, left to its end, which
# fills and wraps the results pane's ring of 100 cards. Each run writes a JSON
# report; the summary prints the figures of every run and of the Tk thread's
# heartbeat (10 ms timer in the driven build): per phase the longest Tk turn
# (the beat's lateness), the 99th percentile and the count over 50 ms, each
# beside the Tk thread's CPU time (of the longest turn, the most of any turn,
# the turns over 50 ms of CPU, and the phase's CPU against its wall time: a
# turn long in wall time but short in CPU time was the machine's load, not
# work on the thread), the longest drain tick, and the worst stalls with their
# CPU time and what the drain tick had just done.
#
#   bench/acceptance_run.sh [--build DIR] [--out DIR] [-n TASKS] [--seed S]
#                           [--only "early mid-batch late settlement fault-free"]
#
# Needs Xvfb (xvfb-run) and /usr/bin/python3 for the summary. Default build
# folder build/rel; it is configured and the test target built (at most 3 jobs).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/rel"
out=""
tasks=200
seed=33
only="early mid-batch late settlement fault-free"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -n) tasks="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
out="${out:-$build/acceptance_reports}"
mkdir -p "$out"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target test_acceptance

run() {  # name kill-point tasks faults
  local name="$1" kill="$2" n="$3" faults="$4"
  [[ " $only " == *" $name "* ]] || return 0
  echo "== $name ($kill, $n tasks, faults $faults)"
  local status=0
  KESTRUNE_ACCEPTANCE_TASKS="$n" KESTRUNE_ACCEPTANCE_KILL="$kill" KESTRUNE_ACCEPTANCE_SEED="$seed" \
    KESTRUNE_ACCEPTANCE_FAULTS="$faults" KESTRUNE_ACCEPTANCE_REPORT="$out/$name.json" \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$build/tests/test_acceptance" \
    --gtest_filter='*InterruptedBatch*' >"$out/$name.log" 2>&1 || status=$?
  grep -E '^\[ +(OK|FAILED) +\]' "$out/$name.log" || true
  [[ $status -eq 0 ]] || echo "   (failed: see $out/$name.log)"
}

run early "creations:$((tasks / 10))" "$tasks" 1
run mid-batch "saved:$((tasks / 2))" "$tasks" 1
run late "saved:$((tasks * 13 / 20))" "$tasks" 1
run settlement "settled:$tasks" "$tasks" 1
run fault-free none 300 0

/usr/bin/python3 - "$out" <<'PY'
import json, os, re, sys
out = sys.argv[1]
for name in ["early", "mid-batch", "late", "settlement", "fault-free"]:
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        print(f"{name}: no report")
        continue
    r = json.load(open(path))
    print(f"\n{name}: kill {r['kill_point']}, tasks {r['tasks']}, total {r['total_s']:.1f} s")
    if "at_kill" in r:
        print(f"  killed after {r['killed_after_s']:.1f} s at {r['at_kill']}; resumed run {r['resumed_run_s']:.1f} s,"
              f" recovery {r['recovery_s']:.1f} s")
    print(f"  duplicate submissions {r['duplicate_submissions']}, stray requests {r['stray_requests']},"
          f" lost outputs {r['lost_outputs']}, saved {r['saved_files']}, undecodable {r['undecodable_files']},"
          f" two results {r['photos_with_two_results']}, unfinished listed {r['unfinished']},"
          f" cut off by the kill {r['cut_off_by_kill']}")
    print(f"  creation faults met {r['creation_faults_met']}; journals left {len(r['journals_left'])};"
          f" temporaries left by the kill {len(r.get('temporaries_left_by_kill', []))},"
          f" at the end {r['temporaries_at_end']}; files holding the key {len(r['files_holding_the_key'])};"
          f" processes left {r['processes_left']}")
    ends = {}
    for t in r["faulted_or_unfinished_tasks"]:
        key = (t.get("creation_fault"), t["ending"], t["error_code"])
        ends[key] = ends.get(key, 0) + 1
    for (fault, ending, code), n in sorted(ends.items()):
        print(f"    {fault:20} -> {ending:22} {code:16} x{n}")
    for proc in ["first_process", "second_process"]:
        text = r["heartbeat"].get(proc, "")
        if not text:
            continue
        drain = re.search(r"drain_longest_ms (\d+)", text)
        print(f"  heartbeat, {proc.replace('_', ' ')}: longest drain tick {drain.group(1) if drain else '-'} ms")
        print(f"    {'phase':18} {'turns':>6} {'longest':>14} {'p99':>6} {'>50ms':>6} {'most CPU':>9}"
              f" {'>50ms CPU':>9} {'CPU / wall':>18}")
        for line in text.splitlines():
            if not line.startswith("section "):
                continue
            words = line.split()
            f = dict(zip(words[2::2], words[3::2]))
            if "longest_cpu_ms" not in f:
                print("    " + line[len("section "):])
                continue
            wall = float(f["wall_ms"])
            busy = f"{100 * float(f['cpu_ms']) / wall:.0f}%" if wall > 0 else "-"
            print(f"    {words[1]:18} {f['beats']:>6} {f['longest_ms']:>5} ms (CPU {f['longest_cpu_ms']:>3})"
                  f" {f['p99_ms']:>3} ms {f['over_50ms']:>6} {f['most_cpu_ms']:>6} ms {f['over_50ms_cpu']:>9}"
                  f" {float(f['cpu_ms']) / 1000:6.1f}/{wall / 1000:5.1f} s {busy:>4}")
    stalls = []
    for line in r["stalls_over_20ms"].splitlines():
        parts = line.split(" ", 3)
        if len(parts) == 4:
            stalls.append((int(parts[1]), parts[2], parts[3], int(parts[0])))
    stalls.sort(reverse=True)
    for late, section, drain, at in stalls[:5]:
        cpu = re.match(r"cpu_ms (\d+) (.*)", drain)
        if cpu:
            drain = f"CPU {cpu.group(1)} ms; {cpu.group(2)}"
        print(f"    stall {late} ms in {section} at {at} ms; {drain}")
    if r.get("ui_watchdog_record"):
        print("  the UI-stall watchdog wrote a record")
PY
