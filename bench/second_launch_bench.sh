#!/usr/bin/env bash
# A second launch beside `quorvella --version`: how much a launch that hands
# over to the running instance costs over one that only prints and ends.
# Peers in the same run, each round in a rotated order; min, median and the
# ratios to --version.
#   bench/second_launch_bench.sh [PROGRAM] [ROUNDS]
# PROGRAM defaults to build/default/quorvella.
set -euo pipefail

cd "$(dirname "$0")/.."
app="$(realpath "${1:-build/default/quorvella}")"
rounds="${2:-20}"

work="$(mktemp -d)"
first=""
cleanup() {
  if [ -n "$first" ]; then
    kill "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export QT_QPA_PLATFORM=offscreen
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1  # WebEngine refuses its sandbox as root
fi
export QUORVELLA_API="http://127.0.0.1:9"  # nothing answers: no network work
export QUORVELLA_UPDATE_DELAY_SECS=3600
export QUORVELLA_DATA_DIR="$work/data" QUORVELLA_WATCH_DIR="$work/watch"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$QUORVELLA_WATCH_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

"$app" >"$work/first.out" 2>&1 &
first=$!
for _ in $(seq 1 600); do
  grep -q "started; watching" "$QUORVELLA_DATA_DIR/quorvella.log" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || { cat "$work/first.out"; exit 1; }
  sleep 0.1
done

peers=("--version" "second launch" "second launch, quorvella://open")
run_peer() {
  case "$1" in
    "--version") "$app" --version ;;
    "second launch") "$app" ;;
    "second launch, quorvella://open") "$app" quorvella://open ;;
  esac
}

# One warm-up of each, so the first round does not pay for cold caches alone.
for peer in "${peers[@]}"; do run_peer "$peer" >/dev/null 2>&1; done

declare -A times
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < ${#peers[@]}; k++)); do
    peer="${peers[$(((round + k) % ${#peers[@]}))]}"
    began=$(date +%s%N)
    run_peer "$peer" >/dev/null 2>&1 || { echo "$peer failed"; exit 1; }
    ended=$(date +%s%N)
    times[$peer]+="$(((ended - began) / 1000)) "
  done
done

# min and median in microseconds of one peer's times.
stats() {
  tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '
    { v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'
}

read -r base_min base_median <<<"$(stats "${times[--version]}")"
echo "== $rounds rounds, rotated; times in ms; ratios to --version"
printf '%-34s %9s %9s %9s %9s\n' "peer" "min" "median" "min x" "median x"
for peer in "${peers[@]}"; do
  read -r min median <<<"$(stats "${times[$peer]}")"
  awk -v p="$peer" -v a="$min" -v b="$median" -v ba="$base_min" -v bb="$base_median" \
    'BEGIN { printf "%-34s %9.1f %9.1f %9.2f %9.2f\n", p, a / 1000, b / 1000, a / ba, b / bb }'
done
opened=$(grep -c "opened quorvella://open" "$QUORVELLA_DATA_DIR/quorvella.log" || true)
echo "(the running instance took $opened links)"
