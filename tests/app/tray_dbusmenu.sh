#!/usr/bin/env bash
# The tray menu as xfce4-panel and waybar see it: the real binary on a
# private X server and session bus (run under dbus-run-session), its menu
# read and clicked through the libdbusmenu client library. Every method,
# signal and property of the menu and item interfaces is exported, GetProperty
# answers at once for what is not there, Quick look carries its key as the
# other menus write it, Open, Quick look, Pause uploads and
# Quit do what they say when clicked, and the labels that change (the status
# line, Pause/Resume) reach the library's items.
set -euo pipefail

app="$1"
host="$2"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() { echo "--- host"; cat "$work/host.out" 2>/dev/null || true; }

needs_session_bus

start_xvfb 300
start_openbox
x11_program

start_without_tray

bus_call() {  # destination path interface.method [arguments…]
  dbus-send --session --print-reply --reply-timeout=20000 --dest="$1" "$2" "$3" "${@:4}" 2>&1
}
name=""
for _ in $(seq 1 300); do
  name="$(bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames |
    sed -n 's/^ *string "\(org\.kde\.StatusNotifierItem-[^"]*\)"$/\1/p' | head -n 1)"
  [ -n "$name" ] && break
  sleep 0.1
done
[ -n "$name" ] || fail "no StatusNotifierItem name on the bus"

# Every member a host may use, by interface, as the object introspects.
members_of() {  # path interface
  bus_call "$name" "$1" org.freedesktop.DBus.Introspectable.Introspect |
    awk -v want="<interface name=\"$2\">" 'index($0, want) {on = 1} on && /<\/interface>/ {on = 0} on' |
    sed -n 's/.*<\(method\|signal\|property\) name="\([^"]*\)".*/\2/p'
}
while read -r path interface members; do
  listing="$(members_of "$path" "$interface")"
  for member in $members; do
    grep -qx "$member" <<<"$listing" || fail "$interface has no $member: $(tr '\n' ' ' <<<"$listing")"
  done
done <<'TABLE'
/MenuBar com.canonical.dbusmenu GetLayout GetGroupProperties GetProperty Event EventGroup AboutToShow AboutToShowGroup ItemsPropertiesUpdated LayoutUpdated ItemActivationRequested Version TextDirection Status IconThemePath
/StatusNotifierItem org.kde.StatusNotifierItem Activate SecondaryActivate ContextMenu Scroll NewTitle NewIcon NewAttentionIcon NewOverlayIcon NewToolTip NewStatus Category Id Title Status WindowId IconName IconPixmap OverlayIconName OverlayIconPixmap AttentionIconName AttentionIconPixmap AttentionMovieName ToolTip ItemIsMenu Menu
TABLE
# Qt drops a method whose argument types it cannot name, and says so when
# the object is first introspected: none of ours, listed above or not.
if grep -n "Skipped method" "$work/app.out"; then
  fail "Qt's D-Bus layer dropped a method of ours"
fi

# GetProperty answers, with a value or an error, for what is not there too;
# no answer shows as NoReply once dbus-send has waited 20 s.
while read -r id property want; do
  started=$(date +%s)
  answer="$(bus_call "$name" /MenuBar com.canonical.dbusmenu.GetProperty "int32:$id" "string:$property" || true)"
  took=$(( $(date +%s) - started ))
  [ "$took" -lt 10 ] || fail "GetProperty $id $property took ${took}s: $answer"
  grep -q "NoReply" <<<"$answer" && fail "GetProperty $id $property got no answer"
  grep -q -- "$want" <<<"$answer" || fail "GetProperty $id $property: $answer, not $want"
done <<'TABLE'
0 children-display variant *string "submenu"
0 no-such-property Error org.freedesktop.DBus.Error.InvalidArgs
999999 label Error org.freedesktop.DBus.Error.InvalidArgs
-1 enabled Error org.freedesktop.DBus.Error.InvalidArgs
TABLE

# The library's own client, fed commands through a pipe.
mkfifo "$work/to_host"
/usr/bin/python3 "$host" "$name" /MenuBar <"$work/to_host" >"$work/host.out" 2>&1 &
pids+=($!)
exec 5>"$work/to_host"
wait_line() { wait_event "$work/host.out" host "$@"; }  # event name, count
wait_line ready 1
asked=0
items() {  # the library's items now, as one JSON line
  echo items >&5
  asked=$((asked + 1))
  wait_line items "$asked"
  grep '"event":"items"' "$work/host.out" | tail -n 1
}
clicks=0
click() {
  echo "click $1" >&5
  clicks=$((clicks + 1))
  wait_line clicked "$clicks"
  grep '"event":"clicked"' "$work/host.out" | tail -n 1 | grep '"ok":true' >/dev/null || fail "no item $1: $(items)"
}
label_of() {  # position (0 is the status line) -> label
  items | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{
    console.log(JSON.parse(s).items[Number(process.argv[1])].label)})' "$1"
}
has_label() { grep -qF "\"label\":\"$1\"" <<<"$(items)"; }
wait_label() {  # label what
  for _ in $(seq 1 300); do has_label "$1" && return 0; sleep 0.1; done
  fail "the host never saw \"$1\" ($2): $(items)"
}

for label in "Open Quorvella" "Quick look" "Pause uploads" "Quit Quorvella"; do
  has_label "$label" || fail "no $label in $(items)"
done

# The one item with a key carries it as the menus draw it.
grep -qF '"label":"Quick look","enabled":true,"type":"standard","shortcut":[["Alt","Super","L"]]' \
  <<<"$(items)" || fail "Quick look without its key Alt+Super+L: $(items)"

# Quick look shows and hides the popover.
click "Quick look"
wait_visible "Quick look through the library"
click "Quick look"
wait_hidden "Quick look again"

# Open Quorvella opens the main window: a visible window wider than the popover.
main_open() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Quorvella$' 2>/dev/null); do
    [ "$(xdotool getwindowgeometry --shell "$id" | sed -n 's/^WIDTH=//p')" -gt 400 ] && return 0
  done
  return 1
}
main_open && fail "the main window is open before Open"
click "Open Quorvella"
for _ in $(seq 1 300); do main_open && break; sleep 0.1; done
main_open || fail "Open Quorvella opened no main window"

# Pause uploads: the state says so, and the item and the status line change
# in the library's items.
status_before="$(label_of 0)"
click "Pause uploads"
wait_label "Resume uploads" "after Pause"
wait_label "Uploads paused" "the status line after Pause"
[ "$status_before" != "Uploads paused" ] || fail "paused before Pause"
grep -q '"paused": true' "$QUORVELLA_DATA_DIR/state.json" || fail "Pause did not reach state.json"
click "Resume uploads"
wait_label "Pause uploads" "after Resume"
grep -q '"paused": false' "$QUORVELLA_DATA_DIR/state.json" || fail "Resume did not reach state.json"

# Quit ends the program (nothing runs, so nothing asks first), with status 0.
click "Quit Quorvella"
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "Quit Quorvella did not end the program"
set +e
wait "$app_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "Quit ended the program with $status"
echo "the library's client found every member, and its clicks on Quick look, Open, Pause, Resume and Quit worked"
