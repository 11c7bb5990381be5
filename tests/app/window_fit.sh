#!/usr/bin/env bash
# The real binary on a screen of the given size under a real window manager,
# with a panel of the given height along the bottom (0 for none): the main
# window opens wholly inside the work area, at its own size where that fits,
# and a window state saved on a larger monitor that is gone comes back
# inside it too.
set -euo pipefail

app="$1"
x_dock="$2"
screen="$3"   # width x height
panel="$4"    # pixels, 0 for no panel
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
fail_more() {
  echo "--- work area: $(work_area 2>/dev/null || echo unknown)"
  for id in $(xdotool search --name '^Quorvella$' 2>/dev/null); do
    echo "window $id: $(frame_geometry "$id" 2>/dev/null || echo gone)" \
      "inner $(inner_size "$id" 2>/dev/null || echo gone)"
  done
  [ -f "$work/openbox.out" ] && { echo "--- openbox"; tail -n 20 "$work/openbox.out"; }
  return 0
}

# The program goes before its display does, or it may wait on it forever.
cleanup_more() {
  if [ -n "${app_pid:-}" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM "$app_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
}

screen_w="${screen%x*}"
screen_h="${screen#*x}"

start_xvfb 100 "$screen"
start_openbox
export QT_QPA_PLATFORM=xcb
quiet_program
private_folders
onboarded_data data

# x y width height of the desktop's work area (the screen less the panels).
work_area() {
  xprop -root _NET_WORKAREA | sed -n 's/.*= //p' | tr -d ' ' | cut -d, -f1-4 | tr ',' ' '
}
if [ "$panel" -gt 0 ]; then
  "$x_dock" "$panel" >"$work/dock.out" 2>&1 &
  pids+=($!)
fi
want_area="0 0 $screen_w $((screen_h - panel))"
for _ in $(seq 1 300); do
  [ "$(work_area 2>/dev/null)" = "$want_area" ] && break
  sleep 0.1
done
[ "$(work_area)" = "$want_area" ] || fail "the work area is not $want_area"

# x y width height of a window with its frame, as the screen shows it.
frame_geometry() {
  local info x y w h extents l r t b
  info="$(xwininfo -id "$1")"
  x="$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")"
  y="$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")"
  w="$(awk '/^ *Width:/ {print $NF}' <<<"$info")"
  h="$(awk '/^ *Height:/ {print $NF}' <<<"$info")"
  extents="$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')"
  IFS=, read -r l r t b <<<"${extents:-0,0,0,0}"
  echo "$((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))"
}
inner_size() {
  xwininfo -id "$1" | awk '/^ *Width:/ {w = $NF} /^ *Height:/ {h = $NF} END {print w "x" h}'
}
# The main window: the visible one of that title at least its minimum wide
# (the popover hides when it opens).
main_id() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Quorvella$' 2>/dev/null); do
    [ "$(xwininfo -id "$id" 2>/dev/null | awk '/^ *Width:/ {print $NF}')" -ge 880 ] 2>/dev/null &&
      { echo "$id"; return 0; }
  done
  return 1
}
inside_area() {  # x y w h within the work area
  local ax ay aw ah
  read -r ax ay aw ah <<<"$want_area"
  [ "$1" -ge "$ax" ] && [ "$2" -ge "$ay" ] &&
    [ $(($1 + $3)) -le $((ax + aw)) ] && [ $(($2 + $4)) -le $((ay + ah)) ]
}

start_app() {
  : >"$QUORVELLA_DATA_DIR/quorvella.log"
  start_program
  wait_start_line 300 "$app_pid" "the program ended at start"
}
open_main() {
  timeout 60 "$app" "quorvella://open" >"$work/second.out" 2>&1 ||
    fail "the second launch: $(cat "$work/second.out")"
  id=""
  for _ in $(seq 1 300); do
    id="$(main_id)" && break
    sleep 0.1
  done
  [ -n "$id" ] || fail "the main window did not show: $1"
}
# The window may be placed again once the window manager has framed it:
# wait for it to settle inside the work area.
wait_inside() {
  local geometry
  for _ in $(seq 1 300); do
    geometry="$(frame_geometry "$id" 2>/dev/null)" || geometry=""
    # shellcheck disable=SC2086
    if [ -n "$geometry" ] && inside_area $geometry; then
      echo "$1: $geometry (inner $(inner_size "$id"))"
      return 0
    fi
    sleep 0.1
  done
  fail "$1: the main window ($geometry) runs past the work area ($want_area)"
}

# --- the first opening
start_app
open_main "first opening"
wait_inside "first opening"
# Where the screen has room, the window keeps its own size.
if [ "$((screen_h - panel))" -ge 900 ] && [ "$screen_w" -ge 1300 ]; then
  size="$(inner_size "$id")"
  [ "$size" = "1180x760" ] || fail "the main window is $size on a $screen screen, not 1180x760"
fi
stop_app

# --- a state saved on a larger monitor, now gone: far off this screen and
# taller than it.
cat >"$QUORVELLA_DATA_DIR/window-state.json" <<'JSON'
{"main": {"x": 2600, "y": 1500, "width": 1900, "height": 1200, "maximized": false,
 "fullscreen": false, "visible": true, "decorations": true}}
JSON
start_app
open_main "the saved state from a gone monitor"
wait_inside "the saved state from a gone monitor"
stop_app

# --- a state saved here that hangs past the bottom and right edges.
cat >"$QUORVELLA_DATA_DIR/window-state.json" <<JSON
{"main": {"x": $((screen_w - 300)), "y": $((screen_h - 200)), "width": 900, "height": 600,
 "maximized": false, "fullscreen": false, "visible": true, "decorations": true}}
JSON
start_app
open_main "the saved state past the edges"
wait_inside "the saved state past the edges"
size="$(inner_size "$id")"
[ "$size" = "900x600" ] || fail "the saved 900x600 came back as $size"
stop_app

echo "the main window lay inside the $want_area work area of a $screen screen"
