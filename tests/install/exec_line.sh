#!/usr/bin/env bash
# The installed desktop entry's Exec line, run the way a desktop runs it for
# a quorvella://open link while Quorvella already runs: the link goes to the
# running instance and the launch ends with status 0.
#   exec_line.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
first=""
# The instance writes to its folders until it has ended: stop it, wait for
# it, and only then remove them.
cleanup() {
  if [ -n "$first" ]; then
    kill -TERM "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PATH="$work/prefix/bin:$PATH"
export QT_QPA_PLATFORM=offscreen
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
export QUORVELLA_DATA_DIR="$work/data" QUORVELLA_WATCH_DIR="$work/watch"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$QUORVELLA_WATCH_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

exec_line="$(sed -n 's/^Exec=//p' "$work/prefix/share/applications/com.quorvella.desktop.desktop")"
[ "$exec_line" = "quorvella %u" ] || { echo "unexpected Exec line: $exec_line"; exit 1; }
read -r -a argv <<<"${exec_line/\%u/quorvella://open}"

"${argv[0]}" >"$work/first.out" 2>&1 &
first=$!
for _ in $(seq 1 600); do
  grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" || { cat "$work/first.out"; exit 1; }

set +e
timeout 60 "${argv[@]}" >"$work/second.out" 2>&1
second=$?
set -e
[ "$second" -eq 0 ] || { echo "the link's launch ended with $second"; cat "$work/second.out"; exit 1; }
[ "$(grep -c "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log")" -eq 1 ] ||
  { echo "the link started a second instance"; exit 1; }
kill -0 "$first" || { echo "the running instance ended"; exit 1; }
echo "link handed to the running instance"
