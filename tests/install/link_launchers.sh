#!/usr/bin/env bash
# After scripts/install into a plain home folder, a quorvella:// link given
# to xdg-open with no desktop environment named (its generic path, what
# openbox, i3 and sway users have, and where browsers send unknown schemes)
# and to gio launch reaches the running instance.
#   link_launchers.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
# The generic path splits the Exec line at blanks: the home folder's path
# must need no quoting, whatever TMPDIR is.
work="$(mktemp -d /tmp/qv-links.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

id="com.quorvella.desktop"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No desktop environment of any kind named, nothing of the caller's session.
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION \
  KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID LXQT_SESSION_CONFIG DESKTOP \
  BROWSER WAYLAND_DISPLAY
entry="$HOME/.local/share/applications/$id.desktop"
launcher="$HOME/.local/bin/quorvella"
data="$HOME/.local/share/$id"
log="$data/quorvella.log"

fail() {
  echo "FAIL: $*"
  echo "--- entry"; cat "$entry" 2>/dev/null || true
  echo "--- instance"; tail -n 30 "$work/app.out" 2>/dev/null || true
  exit 1
}

"$source_dir/scripts/install" --prebuilt "$build" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "install"; }
desktop-file-validate "$entry" || fail "entry not valid"
[ "$(xdg-mime query default x-scheme-handler/quorvella)" = "$id.desktop" ] || fail "no link handler set"

# xdg-open's generic path wants a display; the program itself needs none.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
DISPLAY=":$(cat "$work/display")"
export DISPLAY

export QT_QPA_PLATFORM=offscreen QUORVELLA_API="http://127.0.0.1:9" QUORVELLA_UPDATE_DELAY_SECS=3600
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QUORVELLA_WATCH_DIR="$work/watch"
mkdir -p "$QUORVELLA_WATCH_DIR"
"$launcher" >"$work/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")
for _ in $(seq 1 600); do
  grep -q "started; watching" "$log" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || fail "the instance ended at start"
  sleep 0.1
done
grep -q "started; watching" "$log" || fail "no start line"

# Each launcher with its own link; the instance logs each one it is handed.
cases=(
  "xdg-open|quorvella://open"
  "gio launch $entry|quorvella://edit/0a1b"
)
for case in "${cases[@]}"; do
  read -r -a command <<<"${case%%|*}"
  link="${case#*|}"
  set +e
  timeout 60 "${command[@]}" "$link" >"$work/launch.out" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "${command[0]} $link ended with $status: $(cat "$work/launch.out")"
  for _ in $(seq 1 600); do
    grep -qF "opened $link" "$log" && break
    sleep 0.1
  done
  grep -qF "opened $link" "$log" || fail "the instance did not get $link from ${command[0]}"
done
[ "$(grep -c "started; watching" "$log")" -eq 1 ] || fail "a link started a second instance"
echo "xdg-open's generic path and gio launch hand links to the running instance"
