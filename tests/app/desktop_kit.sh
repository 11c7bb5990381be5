# shellcheck shell=bash
# Sourced by the desktop tests (after `set -euo pipefail`): a temp folder
# that goes on exit with everything the test started, a private X server,
# the program's folders and environment, a first instance and second
# launches of it, and the popover's helpers.
# The test adds what it starts to `pids`; `fail_more`, if the test defines
# it, prints the test's own outputs on a failure, and `cleanup_more` ends
# what `pids` does not hold. A first instance (see start_first) goes too.

work="$(mktemp -d)"
pids=()
first=""
as_user=()
cleanup() {
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  # It may have been stopped (SIGSTOP) by the test.
  if [ -n "$first" ]; then
    kill -CONT "$first" 2>/dev/null || true
    pids+=("$first")
  fi
  # Latest first, so that the program goes before the X server it draws on
  # (a program that loses its display mid-way may hang on its way out); what
  # is still there after 10 s is killed.
  local i pid alive
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail() {
  echo "FAIL: $*"
  [ -f "$work/app.out" ] && { echo "--- program output"; tail -n 40 "$work/app.out"; }
  echo "--- log"; tail -n 40 "${QUORVELLA_DATA_DIR:-}/quorvella.log" 2>/dev/null || true
  [ -f "$work/first.out" ] && { echo "--- first instance"; tail -n 30 "$work/first.out"; }
  [ -f "$work/second.out" ] && { echo "--- last second launch"; tail -n 30 "$work/second.out"; }
  if declare -F fail_more >/dev/null; then fail_more; fi
  exit 1
}

# A display of our own: the server picks a free number and tells it.
# Tries every 0.1 s, as many times as given; the screen is 1280x800 unless
# another width x height is given.
start_xvfb() {  # [tries [screen]]
  Xvfb -displayfd 3 -screen 0 "${2:-1280x800}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 "${1:-300}"); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.out"; exit 1; }
  export DISPLAY=":$(cat "$work/display")"
}

# A real window manager on that display. Its check window on the root comes
# before it handles a single request, so it counts as ready once it has
# answered a desktop switch (and the first desktop is back).
start_openbox() {
  openbox --config-file /etc/xdg/openbox/rc.xml >"$work/openbox.out" 2>&1 &
  pids+=($!)
  local want=1
  for _ in $(seq 1 300); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
      if [ "$(xdotool get_desktop 2>/dev/null)" = "$want" ]; then
        [ "$want" = 0 ] && return 0
        want=0
      fi
      xdotool set_desktop "$want" 2>/dev/null || true
    fi
    sleep 0.1
  done
  fail "openbox did not start: $(cat "$work/openbox.out")"
}

# The tests that run under dbus-run-session stop at once without its bus.
needs_session_bus() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "needs a private session bus (dbus-run-session)"; exit 1; }
}

# WebEngine refuses its sandbox as root; nothing answers at the service's
# address, so there is no network work.
quiet_program() {
  if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  export QUORVELLA_API="http://127.0.0.1:9"
  export QUORVELLA_UPDATE_DELAY_SECS=3600
}

# Home, runtime and watch folders under the given one (the temp folder if
# none); a home folder may be given apart.
private_folders() {
  local base="${1:-$work}"
  export XDG_RUNTIME_DIR="$base/run"
  export HOME="${2:-$base/home}"
  export QUORVELLA_WATCH_DIR="$base/watch"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$QUORVELLA_WATCH_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# A folder set of the temp folder's for one case, as `case_dir`: home (unless
# another is given), runtime, watch and data folders, the last the program's
# to make.
case_folders() {  # name [home]
  case_dir="$work/$1"
  private_folders "$case_dir" "${2:-}"
  export QUORVELLA_DATA_DIR="$case_dir/data"
}

# A data folder of the temp folder's, past the welcome window (a second
# launch then brings the popover).
onboarded_data() {
  export QUORVELLA_DATA_DIR="$work/$1"
  mkdir -p "$QUORVELLA_DATA_DIR"
  chmod 700 "$QUORVELLA_DATA_DIR"
  cat >"$QUORVELLA_DATA_DIR/state.json" <<'JSON'
{"watch_dir": null, "since": {}, "session": null, "done": {}, "paused": false,
 "notified": [], "onboarded": true, "inflight": {}, "manual": [], "local": {}}
JSON
  chmod 600 "$QUORVELLA_DATA_DIR/state.json"
}

# The program on our X server as in an X11 session (whatever session the
# test runs in), in the temp folder's folders, past the welcome window.
x11_program() {
  export QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY XDG_SESSION_TYPE
  quiet_program
  private_folders
  onboarded_data data
}

# Starts the program `app` with the given arguments as `app_pid`, its output
# in app.out.
start_program() {  # [arguments…]
  "$app" "$@" >"$work/app.out" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}

# Whether the log comes to hold a line with the fixed text, trying every
# 0.1 s as many times as given. With a pid the wait stops once that process
# has ended; with a text too, that ending fails the test with the text.
wait_log() {  # text tries [pid [ended-text]]
  for _ in $(seq 1 "$2"); do
    grep -qF -- "$1" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null && return 0
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      [ -n "${4:-}" ] && fail "$4"
      break
    fi
    sleep 0.1
  done
  grep -qF -- "$1" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null
}

# Waits for the log's start line (tries [pid [ended-text]], as wait_log).
wait_start_line() {
  wait_log "started; watching" "$@" || fail "no start line"
}

# Waits until a helper of ours has written `count` JSON lines of the event
# to its output file, trying every 0.1 s for 30 s; `who` names the helper.
wait_event() {  # file who event count
  for _ in $(seq 1 300); do
    [ "$(grep -c "\"event\":\"$3\"" "$1")" -ge "$4" ] && return 0
    sleep 0.1
  done
  fail "the $2 did not report $3"
}

# Starts the program where no tray host runs and waits for its word of that
# (written later in setup than the start line).
start_without_tray() {
  start_program
  wait_start_line 600 "$app_pid"
  wait_log "tray: no tray host is running" 600 "$app_pid" || fail "no word of the missing tray host"
}

# SIGTERM ends the program started as `app_pid` like Quit: with status 0.
stop_app() {
  kill -TERM "$app_pid"
  set +e
  wait "$app_pid"
  local status=$?
  set -e
  [ "$status" -eq 0 ] || fail "SIGTERM ended the program with $status"
}

# A first instance and second launches of the program `app`, run as
# `as_user` if the test fills it (setpriv ends in the program itself, so $!
# is the instance); their outputs go to first.out and second.out.
start_first() {  # [arguments…]
  "${as_user[@]}" "$app" "$@" >"$work/first.out" 2>&1 &
  first=$!
  wait_start_line 600 "$first" "the instance ended before its start line"
}

# SIGTERM ends the first instance (stopped or not) like Quit: with status 0.
stop_first() {
  kill -CONT "$first" 2>/dev/null || true
  kill -TERM "$first"
  local status=0
  wait "$first" || status=$?
  first=""
  [ "$status" -eq 0 ] || fail "SIGTERM ended the instance with $status"
}

# A second launch with the given arguments, given 60 s; sets `status` and
# `seconds`.
second_launch() {  # [arguments…]
  local began=$SECONDS
  set +e
  "${as_user[@]}" timeout 60 "$app" "$@" >"$work/second.out" 2>&1
  status=$?
  set -e
  seconds=$((SECONDS - began))
}

popover_id() { xdotool search --onlyvisible --name '^Quorvella$' 2>/dev/null | head -n 1; }
visible() { [ -n "$(popover_id)" ]; }
wait_visible() {
  for _ in $(seq 1 300); do visible && return 0; sleep 0.1; done
  fail "the popover did not show: $1"
}
wait_hidden() {
  for _ in $(seq 1 300); do visible || return 0; sleep 0.1; done
  fail "the popover did not hide: $1"
}
