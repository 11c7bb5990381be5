#!/usr/bin/env bash
# Upload time, CPU and peak memory of the application itself next to its
# peers (tus-js-client, curl with one PATCH, curl with the same chunks over
# one connection), all against one @tus/server on loopback, in the same run,
# in rotated order; ratios are paired per round (bench/tus_upload_bench.mjs
# says what is measured and how). Run by hand (never by CI):
#
#   bench/tus_upload_bench.sh            # 1 GiB, 6 MiB chunks, 5 rounds
#   BENCH_BYTES=268435456 BENCH_REPS=7 QUORVELLA_CHUNK_BYTES=1048576 bench/tus_upload_bench.sh
#   BENCH_BYTES=4294967296 BENCH_REPS=1 BENCH_CLIENTS=quorvella bench/tus_upload_bench.sh
#
# QUORVELLA_BIN runs that program instead of building the default preset's.
# Needs what scripts/setup --tests installs (node modules of tests/e2e and
# bench, curl, GNU time, ffmpeg).
set -euo pipefail

cd "$(dirname "$0")/.."
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time): scripts/setup --tests installs it" >&2; exit 1; }
[ -d bench/node_modules/tus-js-client ] || { echo "needs bench/node_modules: run scripts/setup --tests" >&2; exit 1; }

if [ -z "${QUORVELLA_BIN:-}" ]; then
  echo "== build (default preset)"
  cmake --preset default >/dev/null
  cmake --build --preset default --target quorvella >/dev/null
  QUORVELLA_BIN="$PWD/build/default/quorvella"
fi
export QUORVELLA_BIN
exec node bench/tus_upload_bench.mjs
