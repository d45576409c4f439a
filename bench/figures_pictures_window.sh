#!/usr/bin/env bash
# The picture and window figures in one run, each beside its anchor, CPU and
# wall, both sides pinned to the same processors, whole processes taken in
# turn (anchor, ours, anchor, ours ...), medians of N. One table at the end;
# each phase prints its own lines as it ends, with the load average.
#
#   bench/figures_pictures_window.sh BUILD [-n RUNS] [--cpus LIST] [--load-cpus LIST]
#        [--loaded | --both] [--only PHASES] [--baselines DIR] [--work DIR]
#        [--tasks T] [--upload-runs R] [--upload-ops upload|upload,resize] [--keep]
#
# BUILD      a Release build folder with bench/kestrune_bench and its links
# -n         runs of each side per figure (default 5)
# --cpus     processors that both sides run on (default: the last four)
# --load-cpus  processors that --loaded keeps busy (default: all the others)
# --loaded   start a load on --load-cpus first (stress-ng when installed, else
#            one busy shell loop per processor, at nice 19, killed on exit),
#            then measure; --both measures quiet first, then loaded
# --only     comma list of phases: psnr,upload,batch,download,startup,flushes
# --baselines  the Python baselines folder (default: ../shared/baselines
#            beside the checkout, or $KESTRUNE_BASELINES)
# --work     the script's own folder (default BUILD/figures-work): the photo
#            sets are made there once and kept; each run's files go in a
#            folder inside it that is removed at the end (--keep keeps it)
# --tasks    tasks of a batch run in the flushes phase (default 100)
# --upload-runs  runs of each side in the upload phase (default: N, at most 3:
#            Pillow's side alone takes about three minutes a run on four
#            processors, more than the rest of the table)
# --upload-ops  what both sides do per photo (default upload: the upload copy;
#            upload,resize adds the two result sizes)
#
# Phases, the anchor named first:
#   psnr      lanczos_reduce_bench: zone plate PSNR at each reduction factor
#             beside an exact 8-bit full convolution's (quality: one run)
#   upload    pillow_upload_copies.py -k W vs image_bench -k W over 200 photos
#             (--upload-ops on both sides): tree CPU and wall by /usr/bin/time,
#             tree peak memory by peak_rss.py
#   batch     pillow_batch_tools.py -k W vs batch_tools_bench --workers W over
#             40 photos: format JPG, format PNG, resize 50 %
#   download  template_download_bench 600 (C++ and Python requests + hashlib
#             in one process, in turn); each pair listed, min and median; the
#             Python side's CPU timed on its own, the C++ side's by a second
#             run whose Python does nothing
#   startup   startup_bench under its own Xvfb, four calls (its anchor: a bare
#             wish window of the same size)
#   flushes   python_client.py --full against fake_provider.py vs
#             generation_bench --mode batch against its own fake: CPU and wall
#             per task, then flushes per task under strace -f -c
#             (fsync, fdatasync, sync_file_range)
# W is the number of --cpus processors (four by default).
#
# Where a quiet run's time goes at N=5 on four processors (about 13-18 min):
# upload 8-12 min (Pillow 140-220 s a run, ours about 16 s, three runs),
# batch 2.5 min (Pillow's PNG 17 s a run), flushes 1 min, download 50 s,
# startup 20 s, psnr 3 s; the first run makes the photo sets (2 min).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python=/usr/bin/python3
build=""
runs=5
cpus=""
load_cpus=""
mode=quiet
only="psnr,upload,batch,download,startup,flushes"
baselines="${KESTRUNE_BASELINES:-}"
work=""
tasks=100
upload_runs=""
upload_ops=upload
keep=0

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit "${1:-0}"; }
while (($#)); do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    --loaded) mode=loaded; shift ;;
    --both) mode=both; shift ;;
    --only) only="$2"; shift 2 ;;
    --baselines) baselines="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --tasks) tasks="$2"; shift 2 ;;
    --upload-runs) upload_runs="$2"; shift 2 ;;
    --upload-ops) upload_ops="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage 0 ;;
    -*) echo "unknown argument: $1" >&2; usage 2 >&2 ;;
    *) [[ -z "$build" ]] || { echo "one build folder only" >&2; exit 2; }; build="$1"; shift ;;
  esac
done
[[ -n "$build" && -x "$build/bench/kestrune_bench" ]] || { echo "no BUILD/bench/kestrune_bench (a Release build folder)" >&2; exit 2; }
build="$(cd "$build" && pwd)"
bench="$build/bench"
if [[ -z "$baselines" ]]; then
  for candidate in "$here/../shared/baselines" "$here/../../shared/baselines"; do
    if [[ -d "$candidate" ]]; then baselines="$candidate"; break; fi
  done
fi
[[ -n "$baselines" && -f "$baselines/peak_rss.py" ]] || { echo "baselines not found; use --baselines DIR" >&2; exit 2; }
baselines="$(cd "$baselines" && pwd)"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "-n takes a positive count" >&2; exit 2; }
[[ "$tasks" =~ ^[1-9][0-9]*$ ]] || { echo "--tasks takes a positive count" >&2; exit 2; }
for phase in ${only//,/ }; do
  [[ " psnr upload batch download startup flushes " == *" $phase "* ]] || { echo "no phase $phase (--only)" >&2; exit 2; }
done
[[ -n "$upload_runs" ]] || upload_runs=$((runs < 3 ? runs : 3))
[[ "$upload_runs" =~ ^[1-9][0-9]*$ ]] || { echo "--upload-runs takes a positive count" >&2; exit 2; }
[[ "$upload_ops" =~ ^(upload|upload,resize|resize,upload)$ ]] || { echo "--upload-ops is upload or upload,resize" >&2; exit 2; }

# "8-11,14" -> "8 9 10 11 14"
expand_cpus() {
  local part out=()
  IFS=',' read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" =~ ^([0-9]+)-([0-9]+)$ ]]; then
      mapfile -t -O "${#out[@]}" out < <(seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
    elif [[ "$part" =~ ^[0-9]+$ ]]; then
      out+=("$part")
    else
      echo "not a processor list: $1" >&2; exit 2
    fi
  done
  echo "${out[@]}"
}
processors="$(nproc --all)"
if [[ -z "$cpus" ]]; then
  ((processors > 4)) || { echo "fewer than five processors: name them with --cpus" >&2; exit 2; }
  cpus="$((processors - 4))-$((processors - 1))"
fi
list_pattern='^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$'
[[ "$cpus" =~ $list_pattern ]] || { echo "--cpus takes a processor list such as 8-11 or 8,10" >&2; exit 2; }
read -ra cpu_set <<<"$(expand_cpus "$cpus")"
if [[ -z "$load_cpus" ]]; then  # every other processor
  load_cpus="$(seq 0 $((processors - 1)) | grep -vxF -f <(printf '%s\n' "${cpu_set[@]}") | paste -sd, -)"
fi
[[ "$load_cpus" =~ $list_pattern ]] || { echo "--load-cpus takes a processor list such as 0-7" >&2; exit 2; }
read -ra load_set <<<"$(expand_cpus "$load_cpus")"
workers="${#cpu_set[@]}"
for c in "${load_set[@]}"; do
  for m in "${cpu_set[@]}"; do
    [[ "$c" != "$m" ]] || { echo "processor $c is both measured and loaded" >&2; exit 2; }
  done
done

[[ -n "$work" ]] || work="$build/figures-work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
run="$(mktemp -d "$work/run-XXXXXX")"
# Everything the benchmarks and baselines write (their per-user folders,
# temporary files, xvfb-run's authority file) stays inside the run folder.
mkdir -p "$run/home" "$run/tmp" "$run/bin" "$run/timed-bin" "$run/no-python-bin" "$run/vals"
export HOME="$run/home" TMPDIR="$run/tmp" XDG_CONFIG_HOME="$run/home/.config" XDG_CACHE_HOME="$run/home/.cache"
export XDG_DATA_HOME="$run/home/.local/share" XDG_RUNTIME_DIR="$run/tmp"
chmod 700 "$run/tmp"
unset DISPLAY
# The benchmarks start `python3` themselves: Debian's, with Pillow and requests.
ln -s "$python" "$run/bin/python3"
# The download phase times the Python side on its own through this one.
cat >"$run/timed-bin/python3" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$run/python.times" -f "%e %U %S" "$python" "\$@"
EOF
# ... and measures the C++ side alone with this one, which downloads nothing.
printf '#!/bin/sh\nexit 0\n' >"$run/no-python-bin/python3"
chmod +x "$run/timed-bin/python3" "$run/no-python-bin/python3"
export PATH="$run/bin:$PATH"

load_pids=()
fake_pid=""
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
cleanup() {
  stop_load
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  if ((keep)); then echo "kept: $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_load() {
  if command -v stress-ng >/dev/null; then
    nice -n 19 stress-ng --cpu "${#load_set[@]}" --taskset "$load_cpus" --quiet &
    load_pids+=($!)
  else
    local c
    for c in "${load_set[@]}"; do
      taskset -c "$c" nice -n 19 sh -c 'while :; do :; done' &
      load_pids+=($!)
    done
  fi
  sleep 2
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
pin() { taskset -c "$cpus" "$@"; }
want() { [[ ",$only," == *",$1,"* ]]; }
fail() { echo "  $*" >&2; }

# rec KEY VALUE / med KEY / lo KEY: one file of values per figure and side.
rec() { [[ -z "$2" ]] || echo "$2" >>"$run/vals/$1"; }
values() { if [[ -f "$run/vals/$1" ]]; then sort -g "$run/vals/$1"; fi; }
med() {
  values "$1" | awk '{ a[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print a[(NR + 1) / 2];
                      else printf "%.4g\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
lo() { values "$1" | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }

# timed [--peak] KEY COMMAND...: the command pinned, its output in $run/KEY.out
# and .err; records KEY.wall and KEY.cpu (the whole process tree, by
# /usr/bin/time) and with --peak KEY.peak (the tree's peak memory, MB, by
# peak_rss.py, whose sampler runs outside the pinned processors).
timed() {
  local -a sampler=()
  if [[ "$1" == --peak ]]; then sampler=("$python" "$baselines/peak_rss.py" --no-pss --); shift; fi
  local key="$1"; shift
  if ! "${sampler[@]}" taskset -c "$cpus" /usr/bin/time -f "%e %U %S" -o "$run/$key.time" "$@" \
      >"$run/$key.out" 2>"$run/$key.err"; then
    fail "$key failed:"; tail -5 "$run/$key.err" >&2; return 1
  fi
  local wall user sys
  read -r wall user sys <"$run/$key.time"
  rec "$key.wall" "$wall"
  rec "$key.cpu" "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  ((${#sampler[@]} == 0)) || rec "$key.peak" "$(sed -n 's/.*peak tree RSS \([0-9.]*\) MB.*/\1/p' "$run/$key.err" | tail -1)"
}

rows=()
quality=()
# row FIGURE ANCHOR_KEY OURS_KEY NOTE: one table line from the medians.
row() {
  local oc ac ow aw
  oc="$(med "$3.cpu")" ac="$(med "$2.cpu")" ow="$(med "$3.wall")" aw="$(med "$2.wall")"
  rows+=("$1|$oc|$ac|$(ratio "$oc" "$ac")|$ow|$aw|$(ratio "$ow" "$aw")|$4")
}
print_table() {
  local line
  if ((${#quality[@]})); then
    echo "zone plate PSNR against an exact Lanczos-3, dB (quality; anchor: the exact 8-bit full convolution)"
    printf '%-8s %-10s %8s %10s %7s %10s %12s\n' factor target ours anchor ours-anc "box first" "JPEG decode"
    for line in "${quality[@]}"; do
      IFS='|' read -r f t o a d b j <<<"$line"
      printf '%-8s %-10s %8s %10s %7s %10s %12s\n' "$f" "$t" "$o" "$a" "$d" "$b" "$j"
    done
    echo
  fi
  printf '%-34s %9s %9s %6s %9s %9s %6s  %s\n' "figure (ours vs anchor)" "ours CPU" "anch CPU" "ratio" \
    "ours wall" "anch wall" "ratio" "notes"
  for line in "${rows[@]}"; do
    IFS='|' read -r f oc ac rc ow aw rw note <<<"$line"
    printf '%-34s %9s %9s %6s %9s %9s %6s  %s\n' "$f" "$oc" "$ac" "$rc" "$ow" "$aw" "$rw" "$note"
  done
}

phase_started=0
phase_begin() { phase_started=$SECONDS; echo; echo "== $1 (load $(load))"; }
phase_end() { echo "-- $1 done in $((SECONDS - phase_started)) s (load $(load))"; }

# The photo sets, made once and kept in the work folder.
photo_set() {
  local name="$1" count="$2"
  if [[ ! -f "$work/$name/manifest.json" ]]; then
    echo "making $count photos in $work/$name ..." >&2
    rm -rf "$work/$name.part"
    "$python" "$baselines/make_photos.py" "$work/$name.part" -n "$count" >/dev/null
    mv "$work/$name.part" "$work/$name"
  fi
  # Both sides read them from the page cache.
  cat "$work/$name"/* >/dev/null
  echo "$work/$name"
}

# ---- 1. zone plate PSNR: quality, one run ----------------------------------------
phase_psnr() {
  phase_begin "zone plate PSNR (lanczos_reduce_bench, 2048x2048 zone plate; the 6000x4000 timings skipped)"
  # A small picture for the timed sections before the zone plate, whose size is fixed.
  if pin "$bench/lanczos_reduce_bench" 1 600 400 >"$run/psnr.out" 2>"$run/psnr.err"; then
    sed -n '/^zone plate/,$p' "$run/psnr.out"
    local factor target own_db full_db box_db jpeg_db
    while read -r factor target _ own_db full_db box_db _ jpeg_db; do
      quality+=("$factor|$target|$own_db|$full_db|$(awk -v a="$own_db" -v b="$full_db" 'BEGIN { printf "%+.1f", a - b }')|$box_db|$jpeg_db")
    done < <(sed -n '/^zone plate/,$p' "$run/psnr.out" | awk '$1 ~ /^[0-9.]+$/')
  else
    fail "lanczos_reduce_bench failed"; tail -5 "$run/psnr.err" >&2
    quality+=("failed||||||")
  fi
  phase_end psnr
}

# ---- 2. upload copies of 200 photos ------------------------------------------------
phase_upload() {
  phase_begin "200 photos, $upload_ops, $workers workers, $upload_runs runs each"
  local photos i
  photos="$(photo_set photos-200 200)"
  for ((i = 1; i <= upload_runs; i++)); do
    timed --peak upload.anchor "$python" "$baselines/pillow_upload_copies.py" "$photos" -k "$workers" \
      --ops "$upload_ops" || true
    timed --peak upload.ours "$bench/image_bench" "$photos" -k "$workers" --ops "$upload_ops" || true
    echo "  run $i: Pillow wall $(tail -1 "$run/vals/upload.anchor.wall" 2>/dev/null) s, ours" \
         "$(tail -1 "$run/vals/upload.ours.wall" 2>/dev/null) s (load $(load))"
  done
  local op ap
  op="$(med upload.ours.peak)" ap="$(med upload.anchor.peak)"
  row "200 photos $upload_ops, s" upload.anchor upload.ours \
    "medians of $upload_runs; tree peak MB ours $op / Pillow $ap = $(ratio "$op" "$ap")"
  phase_end upload
}

# ---- 3. batch tools at equal workers ----------------------------------------------------
phase_batch() {
  phase_begin "batch tools, 40 photos, $workers workers on both sides"
  local photos i name
  photos="$(photo_set photos-40 40)"
  # The same options on both sides.
  local -A op_args=([jpg]="--op format --format JPG" [png]="--op format --format PNG" [resize]="--op resize --percent 50")
  for name in jpg png resize; do
    for ((i = 1; i <= runs; i++)); do
      rm -rf "$run/batch-out"
      # shellcheck disable=SC2086
      timed "batch.$name.anchor" "$python" "$baselines/pillow_batch_tools.py" "$photos" "$run/batch-out" \
        ${op_args[$name]} -k "$workers" || true
      rm -rf "$run/batch-out"
      mkdir -p "$run/batch-out"
      # shellcheck disable=SC2086
      timed "batch.$name.ours" "$bench/batch_tools_bench" "$photos" ${op_args[$name]} --workers "$workers" \
        --out "$run/batch-out" || true
      rm -rf "$run/batch-out"
    done
    echo "  $name: Pillow CPU $(med "batch.$name.anchor.cpu") s wall $(med "batch.$name.anchor.wall") s," \
         "ours CPU $(med "batch.$name.ours.cpu") s wall $(med "batch.$name.ours.wall") s (load $(load))"
  done
  row "batch format JPG, s" batch.jpg.anchor batch.jpg.ours "40 photos, -k $workers"
  row "batch format PNG, s" batch.png.anchor batch.png.ours "40 photos, -k $workers"
  row "batch resize 50 %, s" batch.resize.anchor batch.resize.ours "40 photos, -k $workers"
  phase_end batch
}

# ---- 4. template download 600 MiB ----------------------------------------------------------
phase_download() {
  phase_begin "template download, 600 MiB from loopback (C++, then Python requests + hashlib, in one process)"
  local i pairs="" out cs ps pu pst tu tst sha
  for ((i = 1; i <= runs; i++)); do
    rm -f "$run/python.times"
    if ! PATH="$run/timed-bin:$PATH" pin /usr/bin/time -f "%e %U %S" -o "$run/download.time" \
        "$bench/template_download_bench" 600 >"$run/download.out" 2>"$run/download.err"; then
      fail "template_download_bench failed:"; tail -5 "$run/download.out" "$run/download.err" >&2; continue
    fi
    out="$run/download.out"
    cs="$(sed -n 's/^download (C++): \([0-9.]*\) s.*/\1/p' "$out")"
    ps="$(sed -n 's/^download (Python requests + hashlib): \([0-9.]*\) s.*/\1/p' "$out")"
    rec download.ours.wall "$cs"
    rec download.anchor.wall "$ps"
    rec download.pair "$(ratio "$ps" "$cs")"
    read -r _ pu pst < <(tail -1 "$run/python.times")
    rec download.anchor.cpu "$(awk -v u="$pu" -v s="$pst" 'BEGIN { printf "%.2f", u + s }')"
    # The C++ side's CPU: the same process with a Python that does nothing.
    # It holds more than the download: the expected digest before, the sha256
    # pass after (one thread each over the whole package) and the server.
    if PATH="$run/no-python-bin:$PATH" pin /usr/bin/time -f "%e %U %S" -o "$run/download.time" \
        "$bench/template_download_bench" 600 >"$run/download-alone.out" 2>&1; then
      read -r _ tu tst <"$run/download.time"
      rec download.ours.cpu "$(awk -v u="$tu" -v s="$tst" 'BEGIN { printf "%.2f", u + s }')"
    else
      fail "template_download_bench without its Python side failed"; tail -3 "$run/download-alone.out" >&2
    fi
    sha="$(sed -n 's/^sha256 of the installed file: \([0-9.]*\) s.*/\1/p' "$run/download-alone.out")"
    rec download.sha "$sha"
    pairs+=" $(ratio "$ps" "$cs")"
    echo "  pair $i: C++ $cs s, Python $ps s, Python / C++ $(ratio "$ps" "$cs") (load $(load))"
  done
  row "template download 600 MiB, s" download.anchor download.ours \
    "pairs Py/C++:$pairs; min $(lo download.pair) median $(med download.pair); ours CPU: the bench without its Python side, so with the server and two extra whole-package SHA-256 (sha256 pass $(med download.sha) s wall); Python CPU with its start-up, its wall without"
  phase_end download
}

# ---- 5. start-up: four calls of startup_bench, its anchor a bare wish ---------------------------
phase_startup() {
  phase_begin "start-up to the first mapped window, four calls of $runs runs, beside a bare wish"
  local call out ratios_cpu="" ratios_wall=""
  for ((call = 1; call <= 4; call++)); do
    if ! xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" taskset -c "$cpus" "$bench/startup_bench" "$runs" \
        >"$run/startup.out" 2>"$run/startup.err"; then
      fail "startup_bench call $call failed:"; tail -5 "$run/startup.out" "$run/startup.err" >&2; continue
    fi
    out="$run/startup.out"
    sed -n 's/^\(program\|wish\) .*/  call '"$call"': &/p; s/^program \/ wish.*/  call '"$call"': &/p' "$out"
    rec startup.ours.wall "$(sed -n 's/^program  *median *\([0-9.]*\) ms.*/\1/p' "$out")"
    rec startup.ours.cpu "$(sed -n 's/^program .*CPU median *\([0-9.]*\) ms.*/\1/p' "$out")"
    rec startup.anchor.wall "$(sed -n 's/^wish  *median *\([0-9.]*\) ms.*/\1/p' "$out")"
    rec startup.anchor.cpu "$(sed -n 's/^wish .*CPU median *\([0-9.]*\) ms.*/\1/p' "$out")"
    ratios_cpu+=" $(sed -n 's/^program \/ wish: wall [0-9.]*, CPU \([0-9.]*\).*/\1/p' "$out")"
    ratios_wall+=" $(sed -n 's/^program \/ wish: wall \([0-9.]*\),.*/\1/p' "$out")"
  done
  row "start-up, ms (anchor: wish)" startup.anchor startup.ours "per call CPU:$ratios_cpu; wall:$ratios_wall"
  phase_end startup
}

# ---- 6. one batch task: CPU, wall and flushes -------------------------------------------------------
free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
flush_count() {  # the calls of strace -c's summary for the three flushes
  awk '$NF ~ /^(fsync|fdatasync|sync_file_range)$/ { n += ($4 ~ /^[0-9]+$/ ? $4 : $5) } END { print n + 0 }' "$1"
}
phase_flushes() {
  phase_begin "one batch task: $tasks tasks, 20 in flight, 50 ms provider delay"
  local port url i
  port="$(free_port)"
  pin "$python" "$baselines/fake_provider.py" --port "$port" --delay-ms 50 --max-seconds 7200 >"$run/fake.log" 2>&1 &
  fake_pid=$!
  url="http://127.0.0.1:$port"
  # Listening is enough: connections wait in its backlog until it serves.
  local tries=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if ((++tries >= 100)); then
      fail "fake_provider.py did not start"; cat "$run/fake.log" >&2
      kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fake_pid=""
      return 1
    fi
    sleep 0.1
  done
  local py=("$python" "$baselines/python_client.py" --url "$url" -n "$tasks" --mode per-request --full)
  local ours=("$bench/generation_bench" --mode batch "$tasks")
  for ((i = 1; i <= runs; i++)); do
    if timed flush.anchor "${py[@]}"; then
      rec flush.anchor.task.cpu "$(sed -n 's/.*CPU \([0-9.]*\) ms\/task.*/\1/p' "$run/flush.anchor.out")"
      rec flush.anchor.task.wall "$(sed -n 's/^wall \([0-9.]*\) s.*/\1/p' "$run/flush.anchor.out" |
        awk -v n="$tasks" '{ printf "%.2f", $1 * 1000 / n }')"
    fi
    if timed flush.ours "${ours[@]}"; then
      rec flush.ours.task.cpu "$(sed -n 's/.*cpu\/task *\([0-9.]*\) ms.*/\1/p' "$run/flush.ours.out" | tail -1)"
      rec flush.ours.reencode "$(sed -n 's/.*result re-encoding \([0-9.]*\) ms.*/\1/p' "$run/flush.ours.out" | tail -1)"
      rec flush.ours.task.wall "$(sed -n 's/.*wall *\([0-9.]*\) s.*/\1/p' "$run/flush.ours.out" | tail -1 |
        awk -v n="$tasks" '{ printf "%.2f", $1 * 1000 / n }')"
    fi
  done
  [[ ! -f "$run/flush.ours.out" ]] || sed -n 's/^tasks/  ours: tasks/p' "$run/flush.ours.out"
  [[ ! -f "$run/flush.anchor.out" ]] || sed -n 's/^wall/  Python: wall/p' "$run/flush.anchor.out"
  # Under strace at T and at 2T tasks: the difference over T is what one more
  # task flushes, apart from what a run flushes once.
  local of="n/a" af="n/a" side count
  local -A flushes=()
  if command -v strace >/dev/null; then
    for count in "$tasks" "$((2 * tasks))"; do
      for side in ours anchor; do
        local -a command=("$bench/generation_bench" --mode batch "$count")
        [[ "$side" == ours ]] || command=("$python" "$baselines/python_client.py" --url "$url" -n "$count" \
          --mode per-request --full)
        if pin strace -f -c -e trace=fsync,fdatasync,sync_file_range -o "$run/strace.$side.$count" "${command[@]}" \
            >/dev/null 2>"$run/strace.$side.err"; then
          flushes[$side.$count]="$(flush_count "$run/strace.$side.$count")"
        else
          fail "$side under strace failed"; tail -3 "$run/strace.$side.err" >&2
        fi
      done
    done
    for side in ours anchor; do
      echo "  strace -f -c, $side, $tasks tasks:"; sed 's/^/    /' "$run/strace.$side.$tasks" 2>/dev/null || true
      echo "  flushes $side: ${flushes[$side.$tasks]:-n/a} at $tasks tasks, ${flushes[$side.$((2 * tasks))]:-n/a}" \
           "at $((2 * tasks))"
    done
    per_task() {
      local one="${flushes[$1.$tasks]:-}" two="${flushes[$1.$((2 * tasks))]:-}"
      if [[ -n "$one" && -n "$two" ]]; then awk -v a="$one" -v b="$two" -v n="$tasks" 'BEGIN { printf "%.2f", (b - a) / n }'
      else echo n/a; fi
    }
    of="$(per_task ours)" af="$(per_task anchor)"
  else
    fail "strace is not installed: no flush counts"
  fi
  kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fake_pid=""
  local cpu_less
  cpu_less="$(awk -v c="$(med flush.ours.task.cpu)" -v e="$(med flush.ours.reencode)" \
    'BEGIN { if (c == "n/a" || e == "n/a") print "n/a"; else printf "%.2f", c - e }')"
  row "batch task, ms per task" flush.anchor.task flush.ours.task "client CPU, wall / task; ours the whole batch engine with\
 a 1024² JPEG result re-encoded ($(med flush.ours.reencode) ms; CPU less it $cpu_less ms), Python's result a 64² PNG"
  rows+=("flushes per batch task|$of|$af|$(ratio "$of" "$af")|-|-|-|fsync+fdatasync+sync_file_range (strace -f -c), runs of $tasks and $((2 * tasks)): (2T - T) / T; per run $tasks: ours ${flushes[ours.$tasks]:-n/a}, Python ${flushes[anchor.$tasks]:-n/a}")
  phase_end flushes
}

# ---- the table ------------------------------------------------------------------------------
table_run() {
  local title="$1" started=$SECONDS
  rm -rf "$run/vals" && mkdir -p "$run/vals"
  rows=()
  quality=()
  echo
  echo "######## $title: measured on processors $cpus ($workers workers), $runs runs each, $(date -u '+%F %T') UTC, load $(load)"
  if want psnr; then phase_psnr || fail "the psnr phase stopped early"; fi
  if want upload; then phase_upload || fail "the upload phase stopped early"; fi
  if want batch; then phase_batch || fail "the batch phase stopped early"; fi
  if want download; then phase_download || fail "the download phase stopped early"; fi
  if want startup; then phase_startup || fail "the startup phase stopped early"; fi
  if want flushes; then phase_flushes || fail "the flushes phase stopped early"; fi
  echo
  echo "######## $title table: medians of $runs, ratio = ours / anchor (CPU and wall of the whole processes" \
       "unless noted)"
  print_table
  echo "(this table took $((SECONDS - started)) s; load at its end $(load); uptime: $(uptime))"
}

echo "figures: build $build, baselines $baselines, work $work"
echo "  $(uptime)"
case "$mode" in
  quiet) table_run quiet ;;
  loaded)
    echo "load: ${#load_set[@]} busy processes on processors $load_cpus"
    start_load; table_run "loaded ($load_cpus busy)"; stop_load ;;
  both)
    table_run quiet
    echo "load: ${#load_set[@]} busy processes on processors $load_cpus"
    start_load; table_run "loaded ($load_cpus busy)"; stop_load ;;
esac
