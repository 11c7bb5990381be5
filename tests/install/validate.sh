#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: every file in its place, the
# desktop entry and the metainfo accepted by their validators.
#   validate.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
trap 'exit 143' TERM INT

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/quorvella \
         share/applications/com.quorvella.desktop.desktop \
         share/metainfo/com.quorvella.desktop.metainfo.xml \
         share/icons/hicolor/scalable/apps/com.quorvella.desktop.svg \
         share/icons/hicolor/48x48/apps/com.quorvella.desktop.png \
         share/icons/hicolor/64x64/apps/com.quorvella.desktop.png \
         share/icons/hicolor/128x128/apps/com.quorvella.desktop.png \
         share/icons/hicolor/256x256/apps/com.quorvella.desktop.png \
         share/doc/quorvella/copyright share/doc/quorvella/changelog.gz \
         share/man/man1/quorvella.1.gz; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
# The PNG header's width and height, big-endian.
size="$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/256x256/apps/com.quorvella.desktop.png" | tr -s ' ')"
[ "$size" = " 0 0 1 0 0 0 1 0" ] || { echo "icon is not 256x256: $size"; exit 1; }

entry="$prefix/share/applications/com.quorvella.desktop.desktop"
desktop-file-validate "$entry"
grep -qx 'Exec=quorvella %u' "$entry"
grep -qx 'MimeType=x-scheme-handler/quorvella;' "$entry"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/com.quorvella.desktop.metainfo.xml"
echo "install layout valid"
