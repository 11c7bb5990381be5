#!/usr/bin/env bash
# The real binary: a second launch hands over to the running instance and
# ends with status 0; SIGTERM ends the running one like Quit.
set -euo pipefail

app="$1"
first=""
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
# The instance writes to its folders until it has ended: wait for it first.
cleanup_more() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
}

export QT_QPA_PLATFORM=offscreen
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1  # WebEngine refuses its sandbox as root
fi
export QUORVELLA_DATA_DIR="$work/data"
private_folders

"$app" >"$work/first.out" 2>&1 &
first=$!

for _ in $(seq 1 600); do
  if grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null; then
    break
  fi
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
grep -q "Quorvella 0.12.2 started; watching $QUORVELLA_WATCH_DIR; api https://quorvella.app" \
  "$QUORVELLA_DATA_DIR/quorvella.log" || { echo "no start line"; cat "$work/first.out"; exit 1; }

set +e
timeout 60 "$app" >"$work/second.out" 2>&1
second=$?
set -e
if [ "$second" -ne 0 ]; then
  echo "second launch ended with $second"; cat "$work/second.out"; exit 1
fi
if grep -q "started; watching" "$work/second.out"; then
  echo "the second launch started a second instance"; exit 1
fi
kill -0 "$first" || { echo "the first instance died"; exit 1; }

kill -TERM "$first"
set +e
wait "$first"
status=$?
set -e
first=""
if [ "$status" -ne 0 ]; then
  echo "SIGTERM ended the instance with $status"; cat "$work/first.out"; exit 1
fi
[ "$(stat -c %a "$QUORVELLA_DATA_DIR")" = "700" ] || { echo "data folder is not 0700"; exit 1; }
echo "second launch handed over; SIGTERM ended the instance cleanly"
