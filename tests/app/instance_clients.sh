#!/usr/bin/env bash
# The real binary's launch socket against clients of the same user that
# misbehave: many that connect and send nothing (also past the instance's
# descriptor limit), several messages in one write, and a message over the
# size limit, from a bare client and from a launch.
set -euo pipefail

app="$1"
clients=""
client_py="$(dirname "$0")/instance_client.py"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"
cleanup_more() {
  if [ -n "$clients" ]; then kill "$clients" 2>/dev/null || true; wait "$clients" 2>/dev/null || true; fi
}
fail_more() { [ -f "$work/clients.out" ] && { echo "--- idle clients"; cat "$work/clients.out"; }; return 0; }

export QT_QPA_PLATFORM=offscreen
quiet_program
# No folder scans while the test squeezes the instance's descriptors.
export QUORVELLA_SCAN_SECS=3600

# In place of the kit's: a fresh folder set for one case, and an instance in
# it; a descriptor limit may be given.
start_first() {
  case_folders "$1"
  socket="$XDG_RUNTIME_DIR/com.quorvella.desktop/instance.sock"
  if [ -n "${2:-}" ]; then
    (ulimit -n "$2" && exec "$app") >"$work/first.out" 2>&1 &
  else
    "$app" >"$work/first.out" 2>&1 &
  fi
  first=$!
  wait_start_line 600 "$first" "the instance ended while starting"
}

second_launch_taken() {  # what
  second_launch
  [ "$status" -eq 0 ] || fail "$1: a second launch ended with $status"
  grep -q "started; watching" "$work/second.out" && fail "$1: a second instance started"
  return 0
}

# ---- many clients that send nothing: the instance closes them, keeps
# listening and still answers a launch. Cases: past a descriptor limit the
# instance starts with; a limit squeezed to a few spare descriptors once it
# runs (so accepting fails).
idle_flood() {  # name start-limit spare clients
  start_first "$1" "$2"
  local soft=""
  if [ -n "$3" ]; then
    soft=$(prlimit --pid "$first" --nofile --noheadings --output SOFT)
    local open_now=("/proc/$first/fd/"*)
    prlimit --pid "$first" --nofile="$((${#open_now[@]} + $3)):"
  fi
  python3 "$client_py" idle "$socket" "$4" 60 >"$work/clients.out" 2>&1 &
  clients=$!
  for _ in $(seq 1 1200); do
    grep -q "^connected" "$work/clients.out" && break
    kill -0 "$clients" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^connected $4 refused 0$" "$work/clients.out" ||
    fail "$1: not every idle client got through: $(cat "$work/clients.out")"
  [ -S "$socket" ] || fail "$1: the socket is gone"
  [ -z "$soft" ] || prlimit --pid "$first" --nofile="$soft:"
  second_launch_taken "$1, while idle clients were connected"
  wait "$clients" || fail "$1: the idle clients ended with $?"
  clients=""
  grep -q "^open 0$" "$work/clients.out" ||
    fail "$1: idle clients were kept: $(cat "$work/clients.out")"
  [ -S "$socket" ] || fail "$1: the socket is gone"
  second_launch_taken "$1, after the idle clients"
  stop_first
}
idle_flood past_limit 256 "" 400
# The sanitizers' own checks need descriptors too (UBSan opens a pipe to look
# at memory), so a build with them cannot be run out of descriptors.
case "$(ldd "$app")" in
  *libasan* | *libubsan*) echo "squeezed: not run against a sanitizer build" ;;
  *) idle_flood squeezed "" 6 64 ;;
esac

# ---- two messages in one write: both answered, both handled
start_first two
answer=$(python3 "$client_py" send "$socket" 30 \
  '{"args":["quorvella","quorvella://open"],"cwd":"/"}' \
  '{"args":["quorvella","quorvella://linked"],"cwd":"/"}')
[ "$answer" = $'ok\nok' ] || fail "two messages in one write were answered: $answer"
wait_log "opened quorvella://open" 600 "$first" "the instance ended" || fail "the first message was not handled"
wait_log "opened quorvella://linked" 600 "$first" "the instance ended" || fail "the second message was not handled"
stop_first

# ---- a message over the size limit: a clear answer that is not "ok", and
# the instance goes on taking launches
start_first long
answer=$(python3 "$client_py" long "$socket" $((1500 * 1024)) 30)
case "$answer" in
  ok* | "<"*) fail "a message over the limit was answered: $answer" ;;
  *"too long"*) ;;
  *) fail "a message over the limit was answered: $answer" ;;
esac
second_launch_taken "after a message over the limit"
# A launch whose arguments are over the limit says so, and ends with 1.
big="$(head -c 120000 /dev/zero | tr '\0' x)"
second_launch "$big" "$big" "$big" "$big" "$big" "$big" "$big" "$big" "$big" "$big"
[ "$status" -eq 1 ] || fail "a launch over the limit ended with $status"
grep -q "the launch arguments are too long to hand over to the running Quorvella" "$work/second.out" ||
  fail "a launch over the limit did not say so"
grep -q "does not answer" "$work/second.out" && fail "a launch over the limit said the instance does not answer"
grep -q "started; watching" "$work/second.out" && fail "a launch over the limit started a second instance"
second_launch_taken "after a launch over the limit"
stop_first

echo "idle clients closed, launches answered past the descriptor limit, both messages of one write handled, long ones refused clearly"
