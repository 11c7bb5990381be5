#!/usr/bin/env bash
# The real binary in a Wayland-only session (a headless compositor of the
# test's own, no X server, no platform chosen): it starts on the Wayland
# platform, says the global shortcut is not available there, and a second
# launch shows the popover, whose page then counts as shown; its window's
# app_id, the tray item's Id and the open-at-login entry's icon name the
# desktop entry.
set -euo pipefail

app="$1"
e2e_dir="$2"  # where the page driver's packages are
watcher="$3"  # our tray watcher
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() {
  echo "--- compositor"; tail -n 20 "$work/weston.out" 2>/dev/null || true
  echo "--- watcher"; cat "$work/watcher.out" 2>/dev/null || true
}

unset DISPLAY QT_QPA_PLATFORM XDG_SESSION_TYPE XDG_CONFIG_HOME
quiet_program
private_folders
onboarded_data data

socket="wayland-qv-$$"
weston --backend=headless-backend.so --socket="$socket" --idle-time=0 >"$work/weston.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
  sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/$socket" ] || fail "the compositor did not start"
export WAYLAND_DISPLAY="$socket"

# A tray host, so the tray item's Id can be read.
# Its input stays open (it ends at its end), held read-write by this shell.
mkfifo "$work/to_watcher"
exec 5<>"$work/to_watcher"
"$watcher" <&5 >"$work/watcher.out" 2>&1 &
pids+=($!)
wait_event "$work/watcher.out" watcher ready 1

port="$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')"
# The client's protocol trace (on its standard error) shows the app_id its
# windows set.
WAYLAND_DEBUG=client QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" start_program
wait_start_line 300 "$app_pid" "the program ended at start"
grep -q "shortcut: the global shortcut is not available on this desktop" "$QUORVELLA_DATA_DIR/quorvella.log" ||
  fail "no word that the shortcut is not available"

# An expression's value on the popover page, through the debugging port.
page_eval() {
  (cd "$e2e_dir" && node --input-type=module -e '
    import CDP from "chrome-remote-interface";
    const port = Number(process.argv[1]);
    const targets = await CDP.List({ host: "127.0.0.1", port });
    const page = targets.find((t) => t.type === "page" && t.url.endsWith("/index.html"));
    if (!page) { console.log("none"); process.exit(0); }
    const client = await CDP({ host: "127.0.0.1", port, target: page.id });
    const { result } = await client.Runtime.evaluate({ expression: process.argv[2], awaitPromise: true, returnByValue: true });
    console.log(result.value);
    await client.close();
  ' "$port" "$1" 2>/dev/null) || echo "none"
}
page_state() { page_eval "document.visibilityState"; }
wait_state() {
  for _ in $(seq 1 300); do
    [ "$(page_state)" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the popover page did not become $1"
}
wait_state hidden
timeout 20 "$app" >"$work/second.out" 2>&1 || fail "second launch: $(cat "$work/second.out")"
wait_state visible

# Docks and task switchers match a window to its desktop entry by the
# app_id: the entry's name without ".desktop", for every window.
app_ids="$(grep -o 'set_app_id("[^"]*")' "$work/app.out" | sort -u)"
[ "$app_ids" = 'set_app_id("com.quorvella.desktop")' ] ||
  fail "the windows' app_id is not the desktop entry's: ${app_ids:-none set}"
# The tray item and the open-at-login entry name the desktop entry alike.
wait_event "$work/watcher.out" watcher registered 1
grep '"event":"registered"' "$work/watcher.out" | grep -qF '"id":"com.quorvella.desktop"' ||
  fail "the tray item's Id is not the desktop entry's name"
page_eval 'invoke("set_autostart", { on: true }).then(() => "set", (e) => String(e))' >"$work/autostart.out"
grep -qx "set" "$work/autostart.out" || fail "set_autostart: $(cat "$work/autostart.out")"
grep -qx "Icon=com.quorvella.desktop" "$HOME/.config/autostart/Quorvella.desktop" ||
  fail "the open-at-login entry's icon: $(grep Icon= "$HOME/.config/autostart/Quorvella.desktop")"

stop_app
echo "a Wayland-only session started the program; a second launch showed the popover"
