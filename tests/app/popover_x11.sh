#!/usr/bin/env bash
# The real binary on a private X server: the popover outlives every close
# request (Ctrl+W, WM_DELETE_WINDOW, the window manager's Alt+F4) and comes
# back through the global shortcut and a second launch; a held shortcut is
# one press however long the key repeats.
set -euo pipefail

app="$1"
send_wm_delete="$2"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() {
  echo "--- windows named Quorvella"
  for id in $(xdotool search --name '^Quorvella$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -E "Map State|Absolute|Width|Height" | tr '\n' ' '
    echo
  done
  echo "--- input focus: $(xdotool getwindowfocus 2>/dev/null || echo none)"
  [ -f "$work/openbox.out" ] && { echo "--- openbox"; tail -n 20 "$work/openbox.out"; }
  return 0
}

start_xvfb 100
export QT_QPA_PLATFORM=xcb
quiet_program
private_folders
onboarded_data data

start_program

shortcut() { xdotool key --clearmodifiers alt+super+l; }
# In place of the kit's: one that must be taken.
second_launch() {
  timeout 20 "$app" >"$work/second.out" 2>&1 || fail "second launch: $(cat "$work/second.out")"
}

wait_start_line 300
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
start_openbox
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
stop_app
echo "the popover survived Ctrl+W, WM_DELETE_WINDOW and Alt+F4; a held shortcut was one press"
