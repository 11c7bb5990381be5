#!/usr/bin/env bash
# The real binary on a private X server: the popover outlives every close
# request (Ctrl+W, WM_DELETE_WINDOW, the window manager's Alt+F4) and comes
# back through the global shortcut and a second launch; a held shortcut is
# one press however long the key repeats.
set -euo pipefail

app="$1"
send_wm_delete="$2"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# A display of our own: the server picks a free number and tells it.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.out"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

export QT_QPA_PLATFORM=xcb
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1  # WebEngine refuses its sandbox as root
fi
export QUORVELLA_DATA_DIR="$work/data"
export QUORVELLA_WATCH_DIR="$work/watch"
export QUORVELLA_API="http://127.0.0.1:9"  # nothing answers: no network work
export QUORVELLA_UPDATE_DELAY_SECS=3600
export XDG_RUNTIME_DIR="$work/run"
export HOME="$work/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$QUORVELLA_WATCH_DIR" "$QUORVELLA_DATA_DIR"
chmod 700 "$XDG_RUNTIME_DIR" "$QUORVELLA_DATA_DIR"
# Past the welcome window: a second launch then brings the popover.
cat >"$QUORVELLA_DATA_DIR/state.json" <<'JSON'
{"watch_dir": null, "since": {}, "session": null, "done": {}, "paused": false,
 "notified": [], "onboarded": true, "inflight": {}, "manual": [], "local": {}}
JSON
chmod 600 "$QUORVELLA_DATA_DIR/state.json"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")

fail() {
  echo "FAIL: $*"
  echo "--- program output"; tail -n 40 "$work/app.out"
  echo "--- log"; tail -n 40 "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null || true
  exit 1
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
shortcut() { xdotool key --clearmodifiers alt+super+l; }
second_launch() {
  timeout 20 "$app" >"$work/second.out" 2>&1 || fail "second launch: $(cat "$work/second.out")"
}

for _ in $(seq 1 300); do
  grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" || fail "no start line"
sleep 1
visible && fail "the popover is shown at start"

# The shortcut toggles it.
shortcut
wait_visible "first shortcut"
shortcut
wait_hidden "second shortcut"

# A held shortcut is one press: the key repeats (XTest presses repeat like
# real ones) and the popover stays shown the whole time.
xdotool keydown alt+super+l
wait_visible "shortcut held down"
hidden_samples=0
for _ in $(seq 1 30); do
  visible || hidden_samples=$((hidden_samples + 1))
  sleep 0.1
done
xdotool keyup l super alt
sleep 0.5
[ "$hidden_samples" -eq 0 ] || fail "a held shortcut hid the popover in $hidden_samples of 30 samples"
visible || fail "the popover hid when the held shortcut was let go"
shortcut
wait_hidden "shortcut after the held one"

# Close Window (Ctrl+W) on the popover hides it; the shortcut brings it back.
shortcut
wait_visible "before Ctrl+W"
xdotool windowfocus --sync "$(popover_id)"
xdotool key --clearmodifiers ctrl+w
wait_hidden "Ctrl+W"
shortcut
wait_visible "shortcut after Ctrl+W"

# The window manager's close request hides it; a second launch brings it back.
"$send_wm_delete" "$(popover_id)" || fail "cannot send WM_DELETE_WINDOW"
wait_hidden "WM_DELETE_WINDOW"
second_launch
wait_visible "second launch after WM_DELETE_WINDOW"
shortcut
wait_hidden "shortcut after the second launch"

# Alt+F4 under a real window manager.
openbox --config-file /etc/xdg/openbox/rc.xml >"$work/openbox.out" 2>&1 &
pids+=($!)
# The window manager is ready once it names its check window on the root.
for _ in $(seq 1 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" ||
  fail "openbox did not start: $(cat "$work/openbox.out")"
shortcut
wait_visible "under the window manager"
xdotool windowfocus --sync "$(popover_id)" 2>/dev/null || true
xdotool key --clearmodifiers alt+F4
wait_hidden "Alt+F4"
shortcut
wait_visible "shortcut after Alt+F4"
xdotool key --clearmodifiers alt+F4
wait_hidden "a second Alt+F4"
second_launch
wait_visible "second launch after Alt+F4"

kill -0 "$app_pid" || fail "the program died"
kill -TERM "$app_pid"
set +e
wait "$app_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "SIGTERM ended the program with $status"
echo "the popover survived Ctrl+W, WM_DELETE_WINDOW and Alt+F4; a held shortcut was one press"
