#!/usr/bin/env bash
# The global shortcut in a Wayland session, through our own portal stand-in
# on a private session bus (run under dbus-run-session): the program binds
# Alt+Super+L with its preferred trigger, and each Activated toggles the
# popover. Without a portal the log says once that the shortcut is not
# available and the advice leaves it out. The program itself runs on a
# private X server, where the popover can be looked at.
set -euo pipefail

app="$1"
portal="$2"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "needs a private session bus (dbus-run-session)"; exit 1; }

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.out"; exit 1; }
export DISPLAY=":$(cat "$work/display")"
export QT_QPA_PLATFORM=xcb
export XDG_SESSION_TYPE=wayland
unset WAYLAND_DISPLAY
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
export QUORVELLA_API="http://127.0.0.1:9"
export QUORVELLA_UPDATE_DELAY_SECS=3600
export XDG_RUNTIME_DIR="$work/run"
export HOME="$work/home"
export QUORVELLA_WATCH_DIR="$work/watch"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$QUORVELLA_WATCH_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

fail() {
  echo "FAIL: $*"
  echo "--- program output"; tail -n 40 "$work/app.out" 2>/dev/null || true
  echo "--- log"; tail -n 40 "${QUORVELLA_DATA_DIR:-}/quorvella.log" 2>/dev/null || true
  echo "--- portal"; cat "$work/portal.out" 2>/dev/null || true
  echo "--- monitor"; cat "$work/monitor.out" 2>/dev/null || true
  exit 1
}

start_app() {  # data folder name
  export QUORVELLA_DATA_DIR="$work/$1"
  mkdir -p "$QUORVELLA_DATA_DIR"
  chmod 700 "$QUORVELLA_DATA_DIR"
  cat >"$QUORVELLA_DATA_DIR/state.json" <<'JSON'
{"watch_dir": null, "since": {}, "session": null, "done": {}, "paused": false,
 "notified": [], "onboarded": true, "inflight": {}, "manual": [], "local": {}}
JSON
  chmod 600 "$QUORVELLA_DATA_DIR/state.json"
  "$app" >"$work/app.out" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 1 300); do
    grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" || fail "no start line"
}
stop_app() {
  kill -TERM "$app_pid"
  set +e
  wait "$app_pid"
  local status=$?
  set -e
  [ "$status" -eq 0 ] || fail "SIGTERM ended the program with $status"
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
wait_line() {  # event name, count
  for _ in $(seq 1 300); do
    [ "$(grep -c "\"event\":\"$1\"" "$work/portal.out")" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "the portal did not report $1"
}

# With the portal.
mkfifo "$work/to_portal"
"$portal" <"$work/to_portal" >"$work/portal.out" 2>&1 &
portal_pid=$!
pids+=("$portal_pid")
exec 5>"$work/to_portal"
wait_line ready 1
dbus-monitor --session "type='signal',interface='org.freedesktop.portal.GlobalShortcuts'" >"$work/monitor.out" 2>&1 &
pids+=($!)
start_app data1
wait_line bound 1
bound="$(grep '"event":"bound"' "$work/portal.out" | head -n 1)"
echo "$bound" | grep -q '"preferred_trigger":"ALT+LOGO+l"' || fail "bound without the trigger: $bound"
grep -q "shortcut:" "$QUORVELLA_DATA_DIR/quorvella.log" && fail "a shortcut complaint with a portal"
visible && fail "the popover is shown at start"
echo press >&5
wait_line pressed 1
wait_visible "Activated"
echo press >&5
wait_line pressed 2
wait_hidden "a second Activated"
stop_app
exec 5>&-
kill "$portal_pid" 2>/dev/null || true
wait "$portal_pid" 2>/dev/null || true

# Without one: said once, and never advised.
start_app data2
sleep 1
log="$QUORVELLA_DATA_DIR/quorvella.log"
[ "$(grep -c "shortcut: the global shortcut is not available on this desktop" "$log")" -eq 1 ] ||
  fail "not said once that the shortcut is not available"
grep -q "Alt+Super+L" "$log" && fail "the shortcut is advised where it does not work"
grep -q "tray: no tray host is running; starting Quorvella again shows the popover" "$log" ||
  fail "no advice without the shortcut"
stop_app
echo "the portal's Activated toggled the popover; without a portal the shortcut was not advised"
