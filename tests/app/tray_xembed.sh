#!/usr/bin/env bash
# An XEmbed tray that starts after the program: the real binary on a private
# X server and session bus (run under dbus-run-session, with no
# StatusNotifierWatcher on it) starts with no tray host, then trayer starts;
# the icon docks in it, and the log follows its word of the missing tray
# host with one that the tray appeared. A tray that replaces it gets the icon
# too.
set -euo pipefail

app="$1"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() {
  echo "--- trayer"; cat "$work/trayer.out" 2>/dev/null || true
  echo "--- windows"; xwininfo -root -tree 2>/dev/null | grep -v '^\s*$' | head -n 40 || true
}

needs_session_bus

start_xvfb 300
x11_program
log="$QUORVELLA_DATA_DIR/quorvella.log"

start_without_tray
grep -q "tray: a tray host appeared" "$log" && fail "a tray host appeared before there was one"

# Whether a window of ours sits inside trayer's window tree.
docked() {
  local id parent
  for id in $(xdotool search --class '^quorvella$' 2>/dev/null); do
    parent="$id"
    while [ -n "$parent" ] && [ "$parent" != 0x0 ]; do
      xprop -id "$parent" WM_CLASS 2>/dev/null | grep -q '"trayer"' && return 0
      parent="$(xwininfo -children -id "$parent" 2>/dev/null | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')"
    done
  done
  return 1
}
docked && fail "docked before the tray started"

start_trayer() {
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
    >>"$work/trayer.out" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
  for _ in $(seq 1 300); do docked && break; sleep 0.1; done
}
start_trayer
docked || fail "the icon never docked in trayer"
wait_log "tray: a tray host appeared" 300 "$app_pid" || fail "no word that the tray appeared"
no_host="$(grep -n "tray: no tray host is running" "$log" | cut -d: -f1)"
appeared="$(grep -n "tray: a tray host appeared" "$log" | cut -d: -f1)"
[ "$(wc -l <<<"$appeared")" -eq 1 ] || fail "the tray's appearance logged more than once"
[ "$appeared" -gt "$no_host" ] || fail "the tray appeared before there was none"

# The tray goes and another comes: the icon docks again, and the log has
# nothing more to say.
kill "$trayer_pid"
wait "$trayer_pid" 2>/dev/null || true
for _ in $(seq 1 300); do docked || break; sleep 0.1; done
docked && fail "still docked once trayer ended"
start_trayer
docked || fail "the icon did not dock in a second trayer"
[ "$(grep -c "tray: a tray host appeared" "$log")" -eq 1 ] || fail "a second tray logged again"

kill -0 "$app_pid" || fail "the program died"
stop_app
echo "trayer started after the program got the icon, and the log said so; a second trayer got it too"
