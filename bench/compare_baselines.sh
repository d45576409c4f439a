#!/usr/bin/env bash
# Runs the project and the Python baselines back to back on the same input and
# prints the ratios. The machines are shared and noisy: compare the ratios of
# one run, and read them with the load averages printed beside them.
#
#   bench/compare_baselines.sh [--build DIR] [--baselines DIR] [--photos DIR]
#                              [-k WORKERS] [-n TASKS] [--rounds R]
#                              [--text-counts "1000 10000"] [--only images|client|text]
#
# images  bench/image_bench FOLDER -k N against pillow_upload_copies.py FOLDER -k N:
#         wall and CPU time of the whole process tree (/usr/bin/time) and its
#         peak memory (peak_rss.py); both print their own statistics.
# client  the whole image-to-image task against fake_provider.py (50 ms delay),
#         N tasks, 20 in flight: generation_bench --mode image against
#         python_client.py --full --mode per-request, the same ~60 KB reference:
#         CPU per task, wall, peak memory. Three pairs: every task with a
#         product of its own (an upload copy each); a batch of 4 prompts per
#         product (one copy per product on both sides: python_client_reuse.py
#         shares the baseline's copy the same way; goal: the project at most a
#         third of Python's CPU per task); and the request path alone, one
#         copy for the whole run on both sides (generation_bench --mode http
#         against python_client_reuse.py with N = the task count; goal: at
#         most a quarter).
# text    text-to-image with a 1 MiB result (generation_bench, its own fake in a
#         process of its own): CPU per task and peak memory at each count, to
#         show whether memory stays flat (goal <= 5 ms a task).
#
# Needs the Release build of the benchmarks (DIR/bench/kestrune_bench with its
# links image_bench and generation_bench; default build/rel), /usr/bin/python3 with
# python3-pil and python3-requests, and /usr/bin/time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/rel"
# The shared baselines sit beside the checkout (or beside its worktree folder).
baselines="${KESTRUNE_BASELINES:-}"
if [[ -z "$baselines" ]]; then
  for candidate in "$here/../shared/baselines" "$here/../../shared/baselines"; do
    if [[ -d "$candidate" ]]; then baselines="$(cd "$candidate" && pwd)"; break; fi
  done
fi
photos=""
workers="$(nproc)"
tasks=1000
rounds=1
text_counts="1000 10000"
only=""
python=/usr/bin/python3

while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --baselines) baselines="$2"; shift 2 ;;
    --photos) photos="$2"; shift 2 ;;
    -k) workers="$2"; shift 2 ;;
    -n) tasks="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --text-counts) text_counts="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

[[ -n "$baselines" && -f "$baselines/peak_rss.py" ]] || { echo "baselines not found; use --baselines DIR" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-compare-XXXXXX")"
fake_pid=""
cleanup() {
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
want() { [[ -z "$only" || "$only" == "$1" ]]; }

# measure NAME COMMAND...: runs the command under peak_rss.py and /usr/bin/time,
# keeps its output in $work/NAME.out and sets WALL, CPU (seconds, the whole
# tree) and PEAK (MB, peak tree RSS).
measure() {
  local name="$1"; shift
  local times="$work/$name.time"
  "$python" "$baselines/peak_rss.py" --no-pss -- /usr/bin/time -f "%e %U %S" -o "$times" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || { cat "$work/$name.out" "$work/$name.err" >&2; return 1; }
  read -r WALL user sys <"$times"
  CPU="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  PEAK="$(sed -n 's/.*peak tree RSS \([0-9.]*\) MB.*/\1/p' "$work/$name.err" | tail -1)"
}

# table "label|column|column|column" ...: one aligned line per argument.
table() {
  local line a b c d
  for line in "$@"; do
    IFS='|' read -r a b c d <<<"$line"
    printf '%-10s %12s %10s %12s\n' "$a" "$b" "$c" "$d"
  done
}

# The task history's diagnostic lines in a run's error output.
history_lines() {
  echo "task-history lines on the project's error output: $(grep -c '任务历史' "$1" || true)" \
       "(\"database is locked\": $(grep -c 'database is locked' "$1" || true))"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }

echo "compare_baselines: $(date -Is)  cores $(nproc)  load $(load)"
echo "  build $build"
echo "  baselines $baselines"

# ---- images -------------------------------------------------------------------
if want images; then
  if [[ -z "$photos" ]]; then
    photos="$work/photos"
    echo "making 200 photos in $photos ..."
    "$python" "$baselines/make_photos.py" "$photos" >/dev/null
  fi
  for ((r = 1; r <= rounds; r++)); do
    echo
    echo "== images: $photos, $workers workers (round $r) =="
    echo "load before: $(load)"
    measure pillow "$python" "$baselines/pillow_upload_copies.py" "$photos" -k "$workers"
    p_wall=$WALL p_cpu=$CPU p_peak=$PEAK
    measure image_bench "$build/bench/image_bench" "$photos" -k "$workers"
    k_wall=$WALL k_cpu=$CPU k_peak=$PEAK
    echo "load after:  $(load)"
    echo "-- Pillow:" && cat "$work/pillow.out" && echo "-- project:" && cat "$work/image_bench.out"
    table "|wall s|CPU s|peak MB" "Pillow|$p_wall|$p_cpu|$p_peak" "project|$k_wall|$k_cpu|$k_peak"
    echo "ratios: wall Pillow/project $(ratio "$p_wall" "$k_wall")x (goal >= 4)  CPU Pillow/project" \
         "$(ratio "$p_cpu" "$k_cpu")x  peak memory project/Pillow $(ratio "$k_peak" "$p_peak") (goal <= 0.5)"
  done
fi

# ---- client: the whole image-to-image task ----------------------------------------
if want client; then
  port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$python" "$baselines/fake_provider.py" --port "$port" --delay-ms 50 --max-seconds 7200 >"$work/fake.log" 2>&1 &
  fake_pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    "$python" -c "import urllib.request; urllib.request.urlopen('$url/__counts', timeout=1)" 2>/dev/null && break
    sleep 0.1
  done
  reference="$work/reference.jpg"
  "$python" -c "
import sys
sys.path.insert(0, '$baselines')
from python_client import make_reference_jpeg
open('$reference', 'wb').write(make_reference_jpeg(60))"
  # client_pair NAME "TITLE" GOAL PYTHON COMMAND... -- PROJECT ARGUMENTS...: one
  # side-by-side pair, Python first; GOAL "-" when the pair has none.
  client_pair() {
    local name="$1" title="$2" goal="$3"; shift 3
    local -a py=()
    while [[ "$1" != "--" ]]; do py+=("$1"); shift; done
    shift
    echo
    echo "== client, $title: $tasks tasks, 20 in flight, fake_provider.py at 50 ms (round $r) =="
    echo "load before: $(load)"
    measure "py_$name" "${py[@]}"
    p_wall=$WALL p_peak=$PEAK
    p_task="$(sed -n 's/.*CPU \([0-9.]*\) ms\/task.*/\1/p' "$work/py_$name.out")"
    measure "kt_$name" "$build/bench/generation_bench" --url "$url" --reference "$reference" "$@" "$tasks"
    k_wall=$WALL k_peak=$PEAK
    k_task="$(sed -n 's/.*cpu\/task *\([0-9.]*\) ms.*/\1/p' "$work/kt_$name.out" | tail -1)"
    echo "load after:  $(load)"
    echo "-- Python:" && cat "$work/py_$name.out" && echo "-- project:" && cat "$work/kt_$name.out"
    history_lines "$work/kt_$name.err"
    table "|CPU ms/task|wall s|peak MB" "Python|$p_task|$p_wall|$p_peak" "project|$k_task|$k_wall|$k_peak"
    local goal_text=""
    [[ "$goal" == "-" ]] || goal_text=" (goal <= $goal)"
    echo "ratios: CPU per task project/Python $(ratio "$k_task" "$p_task")$goal_text  wall Python/project" \
         "$(ratio "$p_wall" "$k_wall")x  peak memory project/Python $(ratio "$k_peak" "$p_peak")"
  }
  client="$baselines/python_client.py"
  for ((r = 1; r <= rounds; r++)); do
    client_pair task "image-to-image task, a product per task" "-" \
      "$python" "$client" --url "$url" -n "$tasks" --mode per-request --full -- --mode image
    client_pair batch4 "image-to-image batch, 4 prompts per product" "0.33" \
      "$python" "$here/bench/python_client_reuse.py" "$baselines" 4 --url "$url" -n "$tasks" --mode per-request \
      --full -- --mode image --prompts-per-product 4
    client_pair http "request path alone (one upload copy for the run)" "0.25" \
      "$python" "$here/bench/python_client_reuse.py" "$baselines" "$tasks" --url "$url" -n "$tasks" \
      --mode per-request --full -- --mode http
  done
fi

# ---- text-to-image with a 1 MiB result ---------------------------------------------
if want text; then
  echo
  echo "== text-to-image, 1 MiB result, 20 in flight: CPU per task (goal <= 5 ms), memory over the counts =="
  echo "load before: $(load)"
  # shellcheck disable=SC2086
  "$build/bench/generation_bench" $text_counts 2>"$work/text.err" | tee "$work/text.out"
  history_lines "$work/text.err"
  echo "load after:  $(load)"
  awk '/^tasks/ { n++; c[n] = $2; for (i = 1; i < NF; i++) if ($i == "rss") rss[n] = $(i + 1) }
       END { if (n > 1) printf "peak memory at %d tasks / at %d tasks: %.2f (flat: about 1)\n", c[n], c[1], rss[n] / rss[1] }' \
    "$work/text.out"
fi
