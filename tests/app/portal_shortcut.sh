#!/usr/bin/env bash
# The global shortcut in a Wayland session, through our own portal stand-in
# on a private session bus (run under dbus-run-session): the program binds
# Alt+Super+L with its preferred trigger, and each Activated toggles the
# popover. Without a portal, or with one that refuses the binding or never
# answers, the log says once why the shortcut is not there and the advice
# leaves it out. The program itself runs on a
# private X server, where the popover can be looked at.
set -euo pipefail

app="$1"
portal="$2"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() {
  echo "--- portal"; cat "$work/portal.out" 2>/dev/null || true
  echo "--- monitor"; cat "$work/monitor.out" 2>/dev/null || true
}

needs_session_bus

start_xvfb 300
export QT_QPA_PLATFORM=xcb
export XDG_SESSION_TYPE=wayland
unset WAYLAND_DISPLAY
quiet_program
private_folders

start_app() {  # data folder name
  onboarded_data "$1"
  start_program
  wait_start_line 300
}
wait_line() { wait_event "$work/portal.out" portal "$@"; }  # event name, count

start_portal() {  # [how it answers BindShortcuts]
  rm -f "$work/to_portal"
  mkfifo "$work/to_portal"
  "$portal" "$@" <"$work/to_portal" >"$work/portal.out" 2>&1 &
  portal_pid=$!
  pids+=("$portal_pid")
  exec 5>"$work/to_portal"
  wait_line ready 1
}
stop_portal() {
  exec 5>&-
  kill "$portal_pid" 2>/dev/null || true
  wait "$portal_pid" 2>/dev/null || true
}
with_shortcut="tray: no tray host is running; Alt+Super+L or starting Quorvella again shows the popover"
without_shortcut="tray: no tray host is running; starting Quorvella again shows the popover"

# With the portal.
start_portal
dbus-monitor --session "type='signal',interface='org.freedesktop.portal.GlobalShortcuts'" >"$work/monitor.out" 2>&1 &
pids+=($!)
start_app data1
wait_line bound 1
bound="$(grep '"event":"bound"' "$work/portal.out" | head -n 1)"
echo "$bound" | grep -q '"preferred_trigger":"ALT+LOGO+l"' || fail "bound without the trigger: $bound"
wait_log "$with_shortcut" 300 || fail "the bound shortcut is not advised"
grep -q "shortcut:" "$QUORVELLA_DATA_DIR/quorvella.log" && fail "a shortcut complaint with a portal"
visible && fail "the popover is shown at start"
echo press >&5
wait_line pressed 1
wait_visible "Activated"
echo press >&5
wait_line pressed 2
wait_hidden "a second Activated"
stop_app
stop_portal

# Without one: said once, and never advised.
start_app data2
sleep 1
log="$QUORVELLA_DATA_DIR/quorvella.log"
[ "$(grep -c "shortcut: the global shortcut is not available on this desktop" "$log")" -eq 1 ] ||
  fail "not said once that the shortcut is not available"
grep -q "Alt+Super+L" "$log" && fail "the shortcut is advised where it does not work"
grep -qF "$without_shortcut" "$log" || fail "no advice without the shortcut"
stop_app

# A portal that refuses the binding, or never answers (then the advice waits
# for the program's own limit): one line says so, and the advice leaves the
# shortcut out.
n=3
while read -r how why; do
  start_portal "$how"
  start_app "data$n"
  n=$((n + 1))
  log="$QUORVELLA_DATA_DIR/quorvella.log"
  wait_line bound 1
  wait_log "$without_shortcut" 900 "$app_pid" || fail "$how: no advice without the shortcut"
  refusal="shortcut: the desktop portal did not bind the global shortcut ($why)"
  [ "$(grep -cF "$refusal" "$log")" -eq 1 ] || fail "$how: not said once: $refusal"
  [ "$(grep -c "shortcut:" "$log")" -eq 1 ] || fail "$how: more than one shortcut line"
  grep -q "Alt+Super+L" "$log" && fail "$how: the shortcut is advised where the portal did not bind it"
  stop_app
  stop_portal
done <<'TABLE'
response=1 the user cancelled
response=2 refused
silent no answer in 30 s
TABLE
echo "the portal's Activated toggled the popover; without a portal, or one that did not bind it, the shortcut was not advised"
