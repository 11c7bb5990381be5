#!/usr/bin/env bash
# scripts/package checks its own signature with the key of config/app.json:
# signed with that key, a release comes out whose signature vouches for
# "quorvella {V} {platform}"; signed with another key, it stops with an
# error and leaves no release behind.
#   package.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
fail() { echo "FAIL: $*"; exit 1; }

minisign -G -W -f -p "$work/release.pub" -s "$work/release.sec" >/dev/null
minisign -G -W -f -p "$work/other.pub" -s "$work/other.sec" >/dev/null
# The script as it stands, beside a configuration that holds the test key.
mkdir -p "$work/repo/scripts" "$work/repo/config"
cp "$source_dir/scripts/package" "$source_dir/scripts/setup" "$work/repo/scripts/"
sed "s|\"pubkey\": *\"[^\"]*\"|\"pubkey\": \"$(base64 -w0 "$work/release.pub")\"|" \
  "$source_dir/config/app.json" >"$work/repo/config/app.json"
version="$("$build/quorvella" --version | sed -n 's/^Quorvella //p')"
platform="linux-$(uname -m)"

if "$work/repo/scripts/package" --key "$work/other.sec" --url-base https://updates.example/desktop \
    --out "$work/bad" --prebuilt "$build" >"$work/bad.out" 2>&1; then
  fail "a release signed with another key was made"
fi
grep -q "does not verify with the public key of config/app.json" "$work/bad.out" ||
  { cat "$work/bad.out"; fail "no clear error"; }
[ -z "$(ls -A "$work/bad" 2>/dev/null)" ] || fail "left behind: $(ls "$work/bad")"

"$work/repo/scripts/package" --key "$work/release.sec" --url-base https://updates.example/desktop \
  --out "$work/good" --prebuilt "$build" >"$work/good.out" 2>&1 || { cat "$work/good.out"; fail "release"; }
archive="$work/good/quorvella-$version-$platform.tar.gz"
[ "$(minisign -V -H -Q -p "$work/release.pub" -m "$archive" -x "$archive.minisig")" = \
  "quorvella $version $platform" ] || fail "the signature vouches for something else"
grep -q "\"$platform\"" "$work/good/latest.json" || fail "latest.json"
ls "$work/good"/quorvella_*.deb >/dev/null || fail "no .deb"
echo "releases verify with the configured key"
