#!/usr/bin/env bash
# The .deb made from the build: its fields, its files, lintian without an
# error, and dpkg installing it into an empty root and removing it again
# (the root holds none of its dependencies, hence --force-depends).
#   deb.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.out" 2>&1 ||
  { cat "$work/cpack.out"; fail "cpack"; }
deb="$(ls "$work/out"/quorvella_*.deb)"

field() { dpkg-deb -f "$deb" "$1"; }
depends="$(field Depends)"
for dep in ca-certificates qt6-wayland qt6-qpa-plugins; do
  case ", $depends," in *", $dep,"* | *", $dep "*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done
[ "$(field Recommends)" = "xdg-utils" ] || fail "Recommends: $(field Recommends)"
[ -n "$(field Homepage)" ] || fail "no Homepage"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 2 ] || fail "no long description"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/quorvella /usr/share/doc/quorvella/copyright /usr/share/doc/quorvella/changelog.gz \
         /usr/share/man/man1/quorvella.1.gz /usr/share/applications/com.quorvella.desktop.desktop \
         /usr/share/metainfo/com.quorvella.desktop.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/com.quorvella.desktop.svg; do
  grep -qxF "$f" "$work/files" || fail "missing $f"
done
for size in 48 64 128 256; do
  grep -qxF "/usr/share/icons/hicolor/${size}x${size}/apps/com.quorvella.desktop.png" "$work/files" ||
    fail "missing the ${size}px icon"
done

# The metainfo's release date is the build's, not a fixed one.
dpkg-deb -x "$deb" "$work/tree"
date="$(sed -n 's/.*<release version="[^"]*" date="\([0-9-]*\)".*/\1/p' \
  "$work/tree/usr/share/metainfo/com.quorvella.desktop.metainfo.xml")"
set_date="$(grep -m1 '^QUORVELLA_RELEASE_DATE:' "$build/CMakeCache.txt" | cut -d= -f2-)"
if [ -n "$set_date" ]; then
  [ "$date" = "$set_date" ] || fail "release date $date, not the setting $set_date"
else
  # The date of the commit the build was configured at: one of the latest.
  dates="$(git -C "$(dirname "$0")/../.." log -n 200 --format=%ct |
    while read -r t; do date -u -d "@$t" +%Y-%m-%d; done)"
  grep -qxF "$date" <<<"$dates" || fail "release date $date is no commit's date"
fi

# lintian leaves scratch files in TMPDIR: keep them in ours.
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1 ||
  { cat "$work/lintian.out"; fail "lintian"; }
grep '^E:' "$work/lintian.out" && fail "lintian errors"

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.out" 2>&1 ||
  { cat "$work/dpkg.out"; fail "dpkg install"; }
[ -x "$root/usr/bin/quorvella" ] || fail "not installed"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' quorvella)" = "install ok installed" ] ||
  fail "dpkg does not list it"
dpkg --root="$root" --force-depends --force-script-chrootless --purge quorvella >>"$work/dpkg.out" 2>&1 ||
  { cat "$work/dpkg.out"; fail "dpkg remove"; }
left="$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' | sort)"
[ -z "$left" ] || fail "left after removal: $left"
[ -z "$(find "$root/usr" -mindepth 1 2>/dev/null)" ] || fail "folders left: $(find "$root/usr" -mindepth 1)"
echo "the .deb is complete, lintian-clean, and installs and removes"
