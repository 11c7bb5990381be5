#!/usr/bin/env bash
# The Release build scripts/install makes, from a build folder of its own,
# prints no compiler warning, and its program installs into a scratch home.
# The folder is made anew each time at the same place, so ccache (which
# replays a cached object's warnings too) finds its objects again.
#   release_build.sh BUILD_DIR
set -euo pipefail
release="$(cd "$1" && pwd)/release-check"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
rm -rf "$release"
trap 'rm -rf "$work" "$release"' EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/home" "$work/run"
chmod 0700 "$work/run"
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  "$source_dir/scripts/install" --no-setup --build-dir "$release" >"$work/out" 2>&1 ||
  { tail -n 40 "$work/out"; fail "scripts/install"; }
if grep -n 'warning:' "$work/out"; then
  fail "the Release build warns"
fi
[ -L "$work/home/.local/bin/quorvella" ] || fail "not installed: $(tail -n 5 "$work/out")"
echo "the Release build is free of warnings"
