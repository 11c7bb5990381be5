#!/usr/bin/env bash
# The real binary at its user's task limit: a plain second launch and a
# launch with a link each need a thread the running instance cannot start.
# Both are said and lost; the instance goes on, handles links again once
# threads can start, and ends on SIGTERM. Root has no task limit, so the
# program runs as the user nobody.
set -euo pipefail

app="$1"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"

export QT_QPA_PLATFORM=offscreen
quiet_program
user=65534
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)
chmod 711 "$work"
mkdir "$work/user"
private_folders "$work/user"
export QUORVELLA_DATA_DIR="$work/user/data"
mkdir -p "$QUORVELLA_DATA_DIR"
chmod 700 "$QUORVELLA_DATA_DIR"
[ "$(id -u)" -eq 0 ] && chown -R "$user:$user" "$work/user"

start_first

second_launch_ok() {
  second_launch "$@"
  [ "$status" -eq 0 ] || fail "the launch with '$*' ended with $status"
}

# No thread more for this user, from the instance's point of view. The user
# sets it (root may lack CAP_SYS_RESOURCE in a container), the soft limit
# only, so it can lift it again.
hard=$(awk '/^Max processes/ { print $4 }' "/proc/$first/limits")
"${as_user[@]}" prlimit --pid "$first" --nproc="1:$hard" || fail "prlimit refused"
second_launch_ok
for _ in $(seq 1 300); do
  grep -q "task second launch cannot start: " "$work/first.out" && break
  kill -0 "$first" 2>/dev/null || fail "a plain second launch at the task limit ended the instance"
  sleep 0.1
done
grep -q "task second launch cannot start: " "$work/first.out" || fail "the lost second launch was not said"
second_launch_ok "quorvella://open"
wait_log "links: cannot start a task: " 300 "$first" "a link at the task limit ended the instance" ||
  fail "the lost link was not logged"

"${as_user[@]}" prlimit --pid "$first" --nproc="$hard:$hard" || fail "prlimit refused to lift the limit"
second_launch_ok "quorvella://linked"
wait_log "opened quorvella://linked" 600 "$first" "the instance ended on a link after the limit" ||
  fail "links were not handled again after the limit"
grep -q "opened quorvella://open" "$QUORVELLA_DATA_DIR/quorvella.log" &&
  fail "the link lost at the limit came back later"

stop_first
echo "a second launch and a link at the task limit were said and lost; the instance went on"
