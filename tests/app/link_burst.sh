#!/usr/bin/env bash
# The real binary, handed 10,000 links by one second launch: the running
# instance stays alive, handles every link in order with a bounded number of
# threads, and still ends on SIGTERM.
set -euo pipefail

app="$1"
# shellcheck source=desktop_kit.sh
. "$(dirname "$0")/desktop_kit.sh"

export QT_QPA_PLATFORM=offscreen
quiet_program
private_folders
onboarded_data data

threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

start_first
# The main window a link opens brings the page engine's threads: open it
# first, so what follows counts only what the links bring.
timeout 60 "$app" "quorvella://open" >"$work/second.out" 2>&1 || fail "the first link's launch failed"
wait_log "opened quorvella://open" 600 "$first" "the instance ended on one link" || fail "one link not handled"
sleep_until_settled() {
  local last=-1 now
  for _ in $(seq 1 100); do
    now=$(threads "$first")
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.3
  done
}
sleep_until_settled
baseline=$(threads "$first")

# Open and edit links, alternating; each edit link carries its number.
links=()
for i in $(seq 1 10000); do
  if [ $((i % 2)) -eq 0 ]; then links+=("quorvella://open"); else links+=("quorvella://edit/$(printf %x "$i")"); fi
done

peak=$baseline
timeout 60 "$app" "${links[@]}" >"$work/second.out" 2>&1 &
second=$!
pids+=("$second")
done_links=""
for _ in $(seq 1 1200); do
  kill -0 "$first" 2>/dev/null || fail "the instance ended while handling the links"
  now=$(threads "$first")
  [ "$now" -gt "$peak" ] && peak=$now
  if [ "$(grep -c " opened quorvella://" "$QUORVELLA_DATA_DIR/quorvella.log")" -eq 10001 ] &&
    [ "$(grep -c " editor: Sign in first" "$QUORVELLA_DATA_DIR/quorvella.log")" -eq 5000 ]; then
    done_links=1
    break
  fi
  sleep 0.1
done
status=0
wait "$second" || status=$?
[ "$status" -eq 0 ] || fail "the second launch with 10,000 links ended with $status"
[ -n "$done_links" ] || fail "the links were not all handled within 120 s (every edit link answers \"editor: Sign in first\")"

opened=$(grep " opened quorvella://" "$QUORVELLA_DATA_DIR/quorvella.log" | cut -d' ' -f3- | tail -n 10000)
[ "$opened" = "$(printf '%s\n' "${links[@]}")" ] || fail "the links were not handled in the order given"
# A thread per link would be thousands; the links' own task is one.
[ "$peak" -le $((baseline + 40)) ] || fail "threads rose from $baseline to $peak"

stop_first
echo "10,000 links handled in order; threads $baseline, at most $peak"
