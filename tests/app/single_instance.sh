#!/usr/bin/env bash
# The real binary's single instance against what it meets outside: a first
# instance that does not answer, a client that never ends its message, and
# no runtime folder (the fallback lives in the home folder, however long).
set -euo pipefail

app="$1"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"

export QT_QPA_PLATFORM=offscreen
quiet_program

# In place of the kit's, in a session of its own: the kernel sends SIGHUP to
# a stopped process whose group loses its last tie outside (whatever started
# the tests ending first).
start_first() {
  setsid "$app" >"$work/first.out" 2>&1 &
  first=$!
  wait_start_line 300 "$first" "the first instance ended"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# ---- a first instance that does not answer: the wait is bounded
case_folders stopped
start_first
kill -STOP "$first"
second_launch
[ "$status" -eq 1 ] || fail "against a stopped instance the launch ended with $status: $(cat "$work/second.out")"
# The launch gives up after 10 s of waiting; what start-up and exit add on a
# loaded machine (a sanitizer build starts slowly) stays well under the 60 s
# of `timeout`, which a launch that waited for good would reach.
[ "$seconds" -le 30 ] || fail "against a stopped instance the launch waited ${seconds}s"
grep -q "another Quorvella is running but does not answer; not starting" "$work/second.out" ||
  fail "no word on stderr: $(cat "$work/second.out")"
grep -q "started; watching" "$work/second.out" && fail "a second instance started"
kill -CONT "$first"
second_launch
[ "$status" -eq 0 ] || fail "once resumed, the instance did not take a launch: $(cat "$work/second.out")"
stop_first

# ---- a client that never ends its line is dropped past 1 MiB
case_folders flood
start_first
sleep 2
before=$(rss_kib "$first")
socket="$XDG_RUNTIME_DIR/com.quorvella.desktop/instance.sock"
verdict=$(node -e '
  const net = require("node:net");
  const chunk = Buffer.alloc(1 << 20, 0x61);  // 1 MiB of "a", never a line end
  let sent = 0;
  const client = net.createConnection(process.argv[1]);
  const finish = (word) => { console.log(word + " " + sent); process.exit(0); };
  client.on("error", () => finish("dropped"));
  client.on("close", () => finish("dropped"));
  client.on("connect", function pump() {
    while (sent < 64) {
      sent += 1;
      if (!client.write(chunk)) { client.once("drain", pump); return; }
    }
    setTimeout(() => finish("kept"), 5000);
  });
  setTimeout(() => finish("kept"), 30000);
' "$socket")
after=$(rss_kib "$first")
case "$verdict" in
  dropped*) ;;
  *) fail "64 MiB without a line end and the connection was kept ($verdict)" ;;
esac
[ "${verdict#dropped }" -lt 16 ] || fail "the connection was dropped only after $verdict MiB"
[ $((after - before)) -lt $((32 * 1024)) ] ||
  fail "the instance grew from ${before} to ${after} KiB while a client flooded it"
# A long message that fits still goes through (an argument holds 128 KiB at most).
big="$(head -c 100000 /dev/zero | tr '\0' x)"
second_launch "$big" "$big" "$big" "$big" "$big" "$big"
[ "$status" -eq 0 ] || fail "a launch after the flood ended with $status: $(cat "$work/second.out")"
stop_first

# ---- no runtime folder: a private folder in the home folder, even when its
# path is too long for a socket address
long_home="$work/nohome/$(printf 'h%.0s' $(seq 1 60))/$(printf 'o%.0s' $(seq 1 60))"
case_folders noruntime "$long_home"
unset XDG_RUNTIME_DIR
start_first
folder="$(echo "$HOME"/.cache/com.quorvella.desktop-*)"
[ -d "$folder" ] || fail "no instance folder under $HOME/.cache"
[ "$(stat -c %a "$folder")" = "700" ] || fail "$folder is not 0700"
[ "$(stat -c %u "$folder")" = "$(id -u)" ] || fail "$folder is not ours"
[ -S "$folder/instance.sock" ] || fail "no socket in $folder"
second_launch
[ "$status" -eq 0 ] || fail "without a runtime folder the second launch ended with $status: $(cat "$work/second.out")"
grep -q "started; watching" "$work/second.out" && fail "a second instance started"
# A changed data folder is still the same user's one instance.
QUORVELLA_DATA_DIR="$work/noruntime/other-data" second_launch
[ "$status" -eq 0 ] || fail "another data folder started a second instance ($status)"
stop_first

# A folder others may look into is not ours alone: no start.
case_folders loose
unset XDG_RUNTIME_DIR
mkdir -p "$HOME/.cache"
host_folder="$HOME/.cache/com.quorvella.desktop-$(uname -n | tr -c 'A-Za-z0-9.\n-' '_')"
mkdir -m 755 "$host_folder"
second_launch
[ "$status" -eq 1 ] || fail "a 0755 instance folder was used ($status)"
grep -q "is not a private folder of this user; not starting" "$work/second.out" ||
  fail "no word on a loose folder: $(cat "$work/second.out")"

echo "bounded wait, dropped flood, private fallback folder: all as expected"
