#!/usr/bin/env bash
# The real binary with its log blocked: another process holding the log's
# lock (a stopped copy, a backup tool), or a FIFO at the log's path. The
# program still starts, takes a second launch and ends on SIGTERM.
set -euo pipefail

app="$1"
lock_fd=""
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"

export QT_QPA_PLATFORM=offscreen
quiet_program

# What each case puts at the log's path before the program starts. The lock
# is this shell's: flock(1) takes it on a descriptor this shell keeps open
# (and the programs started here do not inherit).
blocked_by_lock() {
  echo "1700000000 before" >"$1"
  exec {lock_fd}>>"$1"
  flock -x "$lock_fd" || fail "flock did not take the lock"
}
blocked_by_fifo() { mkfifo "$1"; }
# Runs a command without this shell's lock descriptor.
without_lock() {
  if [ -n "$lock_fd" ]; then "$@" {lock_fd}>&-; else "$@"; fi
}

for case in lock fifo; do
  case_folders "$case"
  mkdir -p "$QUORVELLA_DATA_DIR"
  chmod 700 "$QUORVELLA_DATA_DIR"
  log="$QUORVELLA_DATA_DIR/quorvella.log"
  "blocked_by_$case" "$log"

  # Started here, not in a function: $! must be the program itself.
  if [ -n "$lock_fd" ]; then
    "$app" >"$work/first.out" 2>&1 {lock_fd}>&- &
  else
    "$app" >"$work/first.out" 2>&1 &
  fi
  first=$!
  # Its standard-error copy of the start line: the file may get none.
  started=""
  for _ in $(seq 1 600); do
    grep -q "started; watching" "$work/first.out" && { started=1; break; }
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] || fail "$case: no start line"

  set +e
  without_lock timeout 60 "$app" >"$work/second.out" 2>&1
  second=$?
  set -e
  [ "$second" -eq 0 ] || fail "$case: the second launch ended with $second: $(cat "$work/second.out")"
  kill -0 "$first" 2>/dev/null || fail "$case: the instance ended"

  kill -TERM "$first"
  # A frozen main thread never ends: give it 30 s, then it fails.
  for _ in $(seq 1 300); do
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$first" 2>/dev/null && fail "$case: SIGTERM did not end the instance"
  status=0
  wait "$first" || status=$?
  first=""
  [ "$status" -eq 0 ] || fail "$case: SIGTERM ended the instance with $status"

  case "$case" in
    lock)
      grep -q "started; watching" "$log" || fail "lock: the start line is not in the log"
      exec {lock_fd}>&-
      lock_fd=""
      ;;
    fifo) [ -p "$log" ] || fail "fifo: the FIFO at the log's path was replaced" ;;
  esac
done
echo "a held lock and a FIFO at the log's path stop neither start, second launch nor SIGTERM"
