#!/usr/bin/env bash
# The real binary on a private X server and session bus (run under
# dbus-run-session) with our own tray watcher, started 8 s after the program
# as a panel that autostarts late would be: the item registers with it, its
# exported menu works, Activate(x, y) shows the popover by that point, and a
# watcher that goes away and comes back gets the item again, and the item's
# picture reads on dark and light panels.
set -euo pipefail

app="$1"
watcher="$2"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() { echo "--- watcher"; cat "$work/watcher.out" 2>/dev/null || true; }

needs_session_bus

start_xvfb 300
x11_program

started=$(date +%s)
start_without_tray

# The watcher, talked to through two pipes; its answers are JSON lines.
start_watcher() {
  rm -f "$work/to_watcher"
  mkfifo "$work/to_watcher"
  : >"$work/watcher.out"
  "$watcher" <"$work/to_watcher" >>"$work/watcher.out" 2>&1 &
  watcher_pid=$!
  pids+=("$watcher_pid")
  exec 5>"$work/to_watcher"
}
stop_watcher() {
  exec 5>&-
  kill "$watcher_pid" 2>/dev/null || true
  wait "$watcher_pid" 2>/dev/null || true
}
wait_line() { wait_event "$work/watcher.out" watcher "$@"; }  # event name, count
last_line() { grep "\"event\":\"$1\"" "$work/watcher.out" | tail -n 1; }
ask() { echo "$*" >&5; }

# A panel that starts 8 s after the program.
while [ $(( $(date +%s) - started )) -lt 8 ]; do sleep 0.2; done
start_watcher
wait_line registered 1
registered="$(last_line registered)"
node -e '
  const r = JSON.parse(process.argv[1]);
  const must = ["Open Quorvella", "Quick look", "Quit Quorvella"];
  for (const label of must) if (!r.menu.includes(label)) throw new Error(`no ${label} in ${r.menu}`);
  if (!(r.icon.width >= 44 && r.icon.dark >= 0.2 && r.icon.light >= 0.2)) throw new Error(JSON.stringify(r.icon));
' "$registered" || fail "the registered item: $registered"

# The exported menu: Quick look toggles the popover.
ask click Quick look
wait_line clicked 1
last_line clicked | grep -q '"ok":true' || fail "the menu refused the click"
wait_visible "Quick look from the exported menu"
ask click Quick look
wait_line clicked 2
wait_hidden "Quick look again"

# Activate(x, y) places the popover by the point, on screen: above a point
# near the bottom (a bottom panel), under one near the top.
geometry() {
  xdotool getwindowgeometry --shell "$(popover_id)" | sed -n 's/^\([XY]\)=/\1 /p' | tr '\n' ' '
}
check_place() {  # x y expected-left expected-top
  ask activate "$1" "$2"
  wait_visible "Activate($1, $2)"
  local g x y
  g="$(geometry)"
  x="$(echo "$g" | awk '{print $2}')"
  y="$(echo "$g" | awk '{print $4}')"
  [ "${x:-0}" -ge $(($3 - 4)) ] && [ "${x:-0}" -le $(($3 + 4)) ] &&
    [ "${y:-0}" -ge $(($4 - 4)) ] && [ "${y:-0}" -le $(($4 + 4)) ] ||
    fail "Activate($1, $2) put the popover at $x,$y, not near $3,$4"
  ask activate "$1" "$2"
  wait_hidden "a second Activate($1, $2)"
  sleep 0.4  # past the debounce after a hide
}
# 360×580: centred on x, 6 px above or below the point, kept on the screen.
sleep 0.4  # past the debounce after the popover's last hide
check_place 200 770 20 184
check_place 1000 20 820 27
check_place 1270 20 920 27

# The watcher goes away and another comes: the item registers again.
stop_watcher
sleep 1
start_watcher
wait_line registered 1
ask icon
wait_line icon 1
echo "late watcher: $registered"

kill -0 "$app_pid" || fail "the program died"
stop_app
echo "the item registered with a late watcher and again with a new one; menu, Activate and pictures work"
