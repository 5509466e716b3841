#!/usr/bin/env bash
# Builds the program and the service the way scripts/run.sh and
# scripts/run-backend.sh build them (gcc, build/ or $BRINDOVA_BUILD_DIR), then
# starts each once with fresh folders and stops it again:
#   - the program offscreen until its log says the main window is shown
#     (mapping no librsvg: SVG pages are drawn by its helper, brindova-svg,
#     which must be beside it); then
#     50 second launches that hand it a book, as a file manager's "open with"
#     does, each of which must end with status 0; then SIGTERM, which it
#     answers by closing the window and quitting;
#   - the service with --port 0 on a fresh SQLite file until it is listening,
#     then SIGTERM and a clean exit.
# Fails when either does not come up, or does not end with exit status 0.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRINDOVA_BUILD_DIR:-$root/build}"
# A safety net for a very slow machine, not the expected time (a few seconds).
limit="${BRINDOVA_START_LIMIT_SECONDS:-300}"

bash "$root/scripts/install-deps.sh"
echo "== program and service build ($build)"
BRINDOVA_BUILD_DIR="$build" BRINDOVA_BUILD_TARGETS="brindova brindova-backend" \
  bash "$root/scripts/build.sh"

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until FILE holds a line matching PATTERN while process $pid lives.
wait_for_line() {
  local file="$1" pattern="$2" waited=0
  while ! grep -q -- "$pattern" "$file" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "start check: the process ended before \"$pattern\"" >&2
      cat "$file" >&2
      return 1
    fi
    if [ "$waited" -ge $((limit * 10)) ]; then
      echo "start check: no \"$pattern\" within $limit s" >&2
      cat "$file" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Sends SIGTERM and expects the process to end by itself with status 0.
stop_cleanly() {
  local name="$1" log="$2" status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  pid=""
  if [ "$status" -ne 0 ]; then
    echo "start check: $name exited with status $status after SIGTERM" >&2
    cat "$log" >&2
    return 1
  fi
  echo "start check: $name started and stopped cleanly"
}

echo "== program start"
mkdir -p "$work/home" "$work/data" "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
# Replaces the (sub)shell it runs in, so that a background start's $! is the
# program itself; call it in a subshell.
run_program() {
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DATA_HOME="$work/home/.local/share" BRINDOVA_DATA_DIR="$work/data" \
    BRINDOVA_CONFIG_DIR="$work/config" QT_QPA_PLATFORM=offscreen OMP_THREAD_LIMIT=1 \
    exec "$build/brindova" "$@" </dev/null
}
run_program >"$work/program.log" 2>&1 &
pid=$!
wait_for_line "$work/program.log" "Main window shown"
# SVG pages are drawn by the program's helper in a process of its own: the
# program itself maps neither librsvg nor its text stack, and the helper is
# beside it, where the program runs it from.
if grep -qE 'lib(rsvg|pango)' "/proc/$pid/maps"; then
  echo "start check: the program maps librsvg or Pango itself" >&2
  exit 1
fi
if [ ! -x "$build/brindova-svg" ]; then
  echo "start check: brindova-svg is not beside the program: SVG pages cannot be drawn" >&2
  exit 1
fi
printf 'A book handed over by a second launch.\n' >"$work/handed.txt"
for launch in $(seq 1 50); do
  status=0
  (run_program "$work/handed.txt") >"$work/launch.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "start check: second launch $launch exited with status $status" >&2
    cat "$work/launch.log" >&2
    exit 1
  fi
done
echo "start check: 50 second launches handed their book over and ended cleanly"
stop_cleanly "the program" "$work/program.log"

echo "== service start"
"$build/brindova-backend" --port 0 --database "sqlite:$work/service.sqlite3" \
  >"$work/service.log" 2>&1 </dev/null &
pid=$!
wait_for_line "$work/service.log" "listening on"
stop_cleanly "the service" "$work/service.log"
