#!/usr/bin/env bash
# scripts/install and scripts/install --uninstall into scratch home folders
# whose paths hold a blank, "&", "|" and "'": the desktop entry is valid and
# a desktop launcher runs it with a link; icons and metainfo follow
# app/current; uninstalling leaves only the data folder, --purge not even
# that; both refuse while Quorvella runs; a home with "%", a line break or
# bytes that are not UTF-8 is refused before anything is put in place.
#   user_install.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'exec 9>&- 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL: $*"; exit 1; }

id="com.quorvella.desktop"
run_install() {
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$work/run" \
    "$source_dir/scripts/install" "$@"
}
# Every file and link under the home folder but the data folder.
leftovers() {
  (cd "$home" && find . \( -type f -o -type l \) ! -path "./.local/share/$id/*" | sort)
}

mkdir -p -m 0700 "$work/run"
home="$work/it's a home & more | here"
mkdir -p "$home"
data="$home/.local/share/$id"
entry="$home/.local/share/applications/$id.desktop"
launcher="$home/.local/bin/quorvella"

run_install --prebuilt "$build" >"$work/install.out" 2>&1 || { cat "$work/install.out"; fail "install"; }
desktop-file-validate "$entry" || fail "entry not valid"
grep -qxF "Exec=\"$launcher\" %u" "$entry" || { cat "$entry"; fail "Exec line"; }
grep -qxF "TryExec=$launcher" "$entry" || fail "TryExec line"
[ "$(readlink "$home/.local/share/metainfo/$id.metainfo.xml")" = "$data/app/current/share/metainfo/$id.metainfo.xml" ] ||
  fail "metainfo is not a link into app/current"
for size in 48x48 64x64 128x128 256x256; do
  [ "$(readlink "$home/.local/share/icons/hicolor/$size/apps/$id.png")" = \
    "$data/app/current/share/icons/hicolor/$size/apps/$id.png" ] || fail "icon $size"
  [ -f "$home/.local/share/icons/hicolor/$size/apps/$id.png" ] || fail "icon $size dangles"
done
[ -L "$home/.local/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "scalable icon"

# A desktop launcher runs the entry with a link: the launcher stands in for
# the program here, so the test needs no display.
real_target="$(readlink "$launcher")"
cat >"$work/probe" <<PROBE
#!/bin/sh
printf '%s\n' "\$@" > '$work/launched'
PROBE
chmod +x "$work/probe"
ln -sfn "$work/probe" "$launcher"
env HOME="$home" XDG_DATA_HOME="$home/.local/share" gio launch "$entry" quorvella://open/lesson/7 \
  >/dev/null 2>&1 || fail "gio launch"
for _ in $(seq 1 100); do [ -s "$work/launched" ] && break; sleep 0.05; done
[ "$(cat "$work/launched" 2>/dev/null)" = "quorvella://open/lesson/7" ] || fail "the launch got: $(cat "$work/launched" 2>/dev/null)"
ln -sfn "$real_target" "$launcher"

# The user's data, as a run leaves it.
printf '{}' >"$data/state.json"
echo "log" >"$data/quorvella.log"
mkdir -p "$data/editor-profile" && echo x >"$data/editor-profile/Cookies"
mkdir -p "$home/.config/autostart"
printf '[Desktop Entry]\nType=Application\nName=Quorvella\nExec="%s"\nTryExec=%s\n' "$launcher" "$launcher" \
  >"$home/.config/autostart/Quorvella.desktop"

# While Quorvella runs (it holds the instance lock), nothing is removed.
mkdir -p -m 0700 "$work/run/$id"
exec 9>"$work/run/$id/instance.lock"
flock 9
if run_install --uninstall >"$work/refused.out" 2>&1; then fail "uninstall while running"; fi
grep -q "Quorvella is running" "$work/refused.out" || fail "refusal text: $(cat "$work/refused.out")"
[ -f "$entry" ] && [ -d "$data/app" ] || fail "the refused uninstall removed something"
exec 9>&-

run_install --uninstall >"$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out"; fail "uninstall"; }
left="$(leftovers)"
case "$left" in "" | "./.config/mimeapps.list") ;; *) fail "left behind: $left" ;; esac
if [ -f "$home/.config/mimeapps.list" ] && grep -q quorvella "$home/.config/mimeapps.list"; then
  fail "the link handler is still set"
fi
[ ! -e "$data/app" ] || fail "app folder left"
[ "$(cat "$data/state.json")" = "{}" ] && [ -f "$data/quorvella.log" ] && [ -f "$data/editor-profile/Cookies" ] ||
  fail "the data folder was not kept"

# Again, and --purge takes the data folder too.
run_install --prebuilt "$build" >"$work/install.out" 2>&1 || { cat "$work/install.out"; fail "second install"; }
run_install --uninstall --purge >"$work/purge.out" 2>&1 || { cat "$work/purge.out"; fail "purge"; }
[ ! -e "$data" ] || fail "purge left the data folder"
left="$(leftovers)"
case "$left" in "" | "./.config/mimeapps.list") ;; *) fail "purge left behind: $left" ;; esac

# Homes no desktop entry can name: refused before anything is in place.
for odd in "100% home" $'line\nbreak' $'not \xff\xfe UTF-8'; do
  home="$work/homes/$odd"
  mkdir -p "$home"
  if run_install --prebuilt "$build" >"$work/odd.out" 2>&1; then fail "the home \"$odd\" was taken"; fi
  grep -q "cannot carry" "$work/odd.out" || fail "refusal text: $(cat "$work/odd.out")"
  [ -z "$(find "$home" -mindepth 1)" ] || fail "the refused install left: $(find "$home" -mindepth 1 | head -3)"
done
echo "per-user install and uninstall are clean"
