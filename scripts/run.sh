#!/usr/bin/env bash
# Sets up, builds and starts the program.
#
# With KESTRUNE_RUN_SMOKE=1 it builds exactly the same way, checks that every
# file the program reads beside itself is there, then starts the very same
# file on a private Xvfb display with temporary per-user folders, waits
# until the main window is viewable and ends the program: a check that this
# command really starts the program. Program arguments pass unchanged in both
# modes.
#
# Root rights are used only to install missing packages (setup.sh asks sudo for
# that step). The build and the program run as the user who ran this command;
# started through sudo, that is SUDO_USER, with the caller's provider keys
# (QVRN_*_API_KEY) and desktop session taken from the environment sudo was
# started with, so that settings, logs and per-user folders belong to the user.
#
# KESTRUNE_RUN_PROGRAM, when set, names an already built program to start in
# place of building one (the run command's own tests use it).
# KESTRUNE_BUILD_ONLY=1 sets up and builds exactly the same way and ends
# there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/release"
bash "$here/scripts/setup.sh"

run_user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != "root" ]; then
  run_user="$SUDO_USER"
fi

# sudo's reset environment lacks the caller's keys and session: they are read
# back from the nearest sudo process above this one, whose environment is the
# caller's. Only variables that are not set already are taken.
restore_caller_environment() {
  local pid="$PPID" name
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    name="$(cat "/proc/$pid/comm" 2>/dev/null || true)"
    if [ "$name" = "sudo" ]; then
      local entry var
      while IFS= read -r -d '' entry; do
        var="${entry%%=*}"
        case "$var" in
          QVRN_*_API_KEY|DISPLAY|XAUTHORITY|WAYLAND_DISPLAY|XDG_RUNTIME_DIR|DBUS_SESSION_BUS_ADDRESS|LANG|LC_ALL) ;;
          *) continue ;;
        esac
        [[ "$var" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
        if [ -z "${!var+set}" ]; then export "$entry"; fi
      done < "/proc/$pid/environ"
      return 0
    fi
    pid="$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
  done
}

as_user=()
if [ -n "$run_user" ]; then
  restore_caller_environment
  user_home="$(getent passwd "$run_user" | cut -d: -f6)"
  # The whole environment passes (the keys never appear on a command line);
  # only the identity changes.
  as_user=(setpriv --reuid="$run_user" --regid="$(id -g "$run_user")" --init-groups
           env HOME="$user_home" USER="$run_user" LOGNAME="$run_user")
  # A build folder an earlier root run made is handed to the user.
  if [ -d "$build" ] && [ "$(stat -c %U "$build")" != "$run_user" ]; then
    chown -R "$run_user:" "$build"
  fi
fi

if [ -n "${KESTRUNE_RUN_PROGRAM:-}" ]; then
  program="$KESTRUNE_RUN_PROGRAM"
else
  "${as_user[@]}" cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
  "${as_user[@]}" cmake --build "$build" --target kestruneai
  program="$(head -n 1 "$build/program_path")"
fi

# Build only (CI builds the program alongside the tests, then starts it).
if [ "${KESTRUNE_BUILD_ONLY:-}" = "1" ]; then
  exit 0
fi

if [ "${KESTRUNE_RUN_SMOKE:-}" != "1" ]; then
  exec "${as_user[@]}" "$program" "$@"
fi

# Smoke mode. First every file the program reads beside itself must be there:
# the build lists them in "program_files" of the build folder, the folder above
# the program's own.
program_dir="$(dirname "$program")"
list="$(dirname "$program_dir")/program_files"
if [ ! -f "$list" ]; then
  echo "smoke: the build's list of the program's files is missing: $list" >&2
  exit 6
fi
missing=0
while IFS= read -r file; do
  [ -n "$file" ] || continue
  if [ ! -e "$program_dir/$file" ]; then
    echo "smoke: missing beside the program: $program_dir/$file" >&2
    missing=1
  fi
done < "$list"
if [ "$missing" -ne 0 ]; then
  exit 6
fi

# Nothing of the user's is touched: per-user folders, the instance
# lock and the dialog record all live in a temporary folder removed at the end,
# and every message box is answered by the record instead of a person.
smoke="$("${as_user[@]}" mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$smoke"
}
trap cleanup EXIT
"${as_user[@]}" mkdir -m 700 -p "$smoke/appdata" "$smoke/localappdata" "$smoke/runtime" "$smoke/home"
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
      # Who runs it, and which provider keys it was given (names only).
      echo "smoke: user $(ps -o user= -p "$pid" | tr -d ' ')"
      echo "smoke: keys $(tr '\0' '\n' < "/proc/$pid/environ" | sed -n 's/^\(QVRN_[A-Z0-9_]*_API_KEY\)=.\+$/\1/p' | sort | tr '\n' ' ')"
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
"${as_user[@]}" env APPDATA="$smoke/appdata" LOCALAPPDATA="$smoke/localappdata" XDG_RUNTIME_DIR="$smoke/runtime" \
    HOME="$smoke/home" KESTRUNE_DIALOG_SINK="$dialogs" SMOKE_DIR="$smoke" \
    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bash "$smoke/check.sh" "$program" "$timeout_s" "$@"
status=$?
set -e
if [ -f "$smoke/pid" ]; then pid="$(cat "$smoke/pid")"; fi
exit "$status"
