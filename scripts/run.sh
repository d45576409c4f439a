#!/usr/bin/env bash
# Sets up, builds and starts the program.
#
# With KESTRUNE_RUN_SMOKE=1 it builds exactly the same way, then starts the very
# same file on a private Xvfb display with temporary per-user folders, waits
# until the main window is viewable and ends the program: a check that this
# command really starts the program. Program arguments pass unchanged in both
# modes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/release"
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
cmake --build "$build" --target kestruneai
program="$(head -n 1 "$build/program_path")"

if [ "${KESTRUNE_RUN_SMOKE:-}" != "1" ]; then
  exec "$program" "$@"
fi

# Smoke mode. Nothing of the user's is touched: per-user folders, the instance
# lock and the dialog record all live in a temporary folder removed at the end,
# and every message box is answered by the record instead of a person.
smoke="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$smoke"
}
trap cleanup EXIT
mkdir -m 700 -p "$smoke/appdata" "$smoke/localappdata" "$smoke/runtime" "$smoke/home"
dialogs="$smoke/dialogs.jsonl"
timeout_s="${KESTRUNE_RUN_SMOKE_TIMEOUT:-60}"

# The checks run inside the Xvfb session so that they see its display.
cat > "$smoke/check.sh" <<'CHECK'
#!/usr/bin/env bash
set -u
program="$1"; timeout_s="$2"; shift 2
"$program" "$@" &
pid=$!
echo "$pid" > "$SMOKE_DIR/pid"
deadline=$((SECONDS + timeout_s))
while [ "$SECONDS" -lt "$deadline" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; status=$?
    echo "smoke: the program ended before its window appeared (status $status)" >&2
    exit 3
  fi
  # Top-level windows whose class is KestruneAI; the first viewable one counts.
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/"KestruneAI"\)/ { print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      if [ -s "$KESTRUNE_DIALOG_SINK" ]; then
        echo "smoke: a dialog was shown:" >&2
        cat "$KESTRUNE_DIALOG_SINK" >&2
        kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
        exit 5
      fi
      echo "smoke: window $id of class KestruneAI is viewable (pid $pid)"
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      exit 0
    fi
  done
  sleep 0.2
done
echo "smoke: no window of class KestruneAI became viewable within ${timeout_s} s" >&2
kill -KILL "$pid" 2>/dev/null
exit 4
CHECK

set +e
env APPDATA="$smoke/appdata" LOCALAPPDATA="$smoke/localappdata" XDG_RUNTIME_DIR="$smoke/runtime" \
    HOME="$smoke/home" KESTRUNE_DIALOG_SINK="$dialogs" SMOKE_DIR="$smoke" \
    xvfb-run -a -s "-screen 0 1600x1000x24" bash "$smoke/check.sh" "$program" "$timeout_s" "$@"
status=$?
set -e
if [ -f "$smoke/pid" ]; then pid="$(cat "$smoke/pid")"; fi
exit "$status"
