#!/usr/bin/env bash
# The real binary opened with links: a second launch hands its link over and
# ends without starting the page engine; a link that is not valid UTF-8 is
# dropped, on a first launch and on a second one, without ending anything.
set -euo pipefail

app="$1"
strace="${2:-strace}"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"

export QT_QPA_PLATFORM=offscreen
quiet_program
bad_link=$'quorvella://edit/ab\xffcd'

log_file() { echo "$QUORVELLA_DATA_DIR/quorvella.log"; }

# Polls the log for a fixed text for up to 60 s (the machine may be busy).
wait_for_log() {
  wait_log "$1" 600 "$first" "the instance ended while waiting for: $1" || fail "no log line with: $1"
}

# In place of the kit's: an instance with the given arguments in a folder set
# of its own.
start_first() {
  case_folders "$1"
  shift
  "$app" "$@" >"$work/first.out" 2>&1 &
  first=$!
  wait_for_log "started; watching"
}

# A second launch under strace (in place of the kit's); sets `status` and
# leaves the programs it started in second.exec.
second_launch() {
  set +e
  timeout 60 "$strace" -f -qq -e trace=execve -e signal=none -o "$work/second.exec" \
    "$app" "$@" >"$work/second.out" 2>&1
  status=$?
  set -e
}

opened_lines() { grep -c " opened " "$(log_file)" || true; }

# --- a second launch with a link: handed over, nothing of the page engine
start_first plain
second_launch "quorvella://open"
[ "$status" -eq 0 ] || fail "the second launch with quorvella://open ended with $status"
if grep -q "QtWebEngineProcess" "$work/second.exec"; then
  fail "the second launch started the page engine: $(grep -m1 QtWebEngineProcess "$work/second.exec")"
fi
wait_for_log "opened quorvella://open"

# --- the same launch with a link that is not valid UTF-8: dropped there
before=$(opened_lines)
second_launch "$bad_link"
[ "$status" -eq 0 ] || fail "the second launch with a non-UTF-8 link ended with $status"
# A plain link after it shows the bad one has been handled (one socket, in order).
second_launch "quorvella://linked"
[ "$status" -eq 0 ] || fail "the second launch with quorvella://linked ended with $status"
wait_for_log "opened quorvella://linked"
[ "$(opened_lines)" -eq $((before + 1)) ] || fail "the non-UTF-8 link was not dropped: $(grep ' opened ' "$(log_file)")"
if grep -q "editor" "$(log_file)"; then
  fail "the non-UTF-8 link opened an editor: $(grep editor "$(log_file)")"
fi
stop_first

# --- a first launch with it: the instance starts and goes on, the link dropped
start_first bad_first "$bad_link"
second_launch "quorvella://open"
[ "$status" -eq 0 ] || fail "a launch after the bad first one ended with $status"
wait_for_log "opened quorvella://open"
[ "$(opened_lines)" -eq 1 ] || fail "the non-UTF-8 first link was not dropped: $(grep ' opened ' "$(log_file)")"
stop_first

echo "links handed over without the page engine; non-UTF-8 links dropped on both launches"
