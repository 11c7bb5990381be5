#!/usr/bin/env bash
# Upload throughput, CPU and peak memory of the application's TUS client next
# to its peers, all against one @tus/server on loopback
# (tests/e2e/tus_server.mjs) and one file of random bytes:
#
#   quorvella       bench/tus_upload_bench.cpp, chunks of QUORVELLA_CHUNK_BYTES
#   tus-js-client   bench/tus_js_upload.mjs, the same chunk size
#   curl 1 PATCH    one curl process: the whole file as one PATCH
#   curl chunks     one curl process, one kept-alive connection: the same
#                   chunks as PATCH requests in a row (read from pieces split
#                   off the file beforehand, as curl cannot send a range of a
#                   file)
#
# Every client creates its upload (POST) and sends it; each run is timed from
# outside with GNU time (wall, user+sys CPU, peak resident memory, context
# switches). The clients run BENCH_REPS times in rotated order, every stored
# copy is compared with the source (cmp) and deleted, and the table gives min
# and median per client and the ratios to ours. Run by hand (never by CI):
#
#   bench/tus_upload_bench.sh            # 1 GiB, 6 MiB chunks, 5 rounds
#   BENCH_BYTES=268435456 BENCH_REPS=7 QUORVELLA_CHUNK_BYTES=1048576 bench/tus_upload_bench.sh
#
# Needs what scripts/setup installs (node modules of tests/e2e, curl, GNU time).
set -euo pipefail

# One curl run, timed as a whole by the caller: create, then the PATCH
# requests; the upload's address goes to $4 for the check.
if [ "${1:-}" = "--curl-run" ]; then
  mode="$2" endpoint="$3" location_file="$4" source="$5" bytes="$6" chunk="$7" pieces="$8"
  location="$(curl -sS -i -X POST -H 'Tus-Resumable: 1.0.0' -H "Upload-Length: $bytes" \
    -H 'Expect:' "$endpoint" | tr -d '\r' | awk -F': ' 'tolower($1)=="location"{print $2}')"
  [ -n "$location" ] || { echo "curl: create gave no Location" >&2; exit 1; }
  case "$location" in /*) location="${endpoint%%/files*}$location" ;; esac
  echo "$location" >"$location_file"
  if [ "$mode" = one ]; then
    status="$(curl -sS -o /dev/null -w '%{http_code}' -X PATCH -H 'Tus-Resumable: 1.0.0' \
      -H 'Upload-Offset: 0' -H 'Content-Type: application/offset+octet-stream' -H 'Expect:' \
      -T "$source" "$location")"
    [ "$status" = 204 ] || { echo "curl: PATCH answered $status" >&2; exit 1; }
  else
    config="$(dirname "$location_file")/curl.config"
    : >"$config"
    offset=0
    for piece in "$pieces"/*; do
      [ "$offset" -gt 0 ] && echo next >>"$config"
      cat >>"$config" <<EOF
url = "$location"
silent
show-error
request = "PATCH"
header = "Tus-Resumable: 1.0.0"
header = "Upload-Offset: $offset"
header = "Content-Type: application/offset+octet-stream"
header = "Expect:"
upload-file = "$piece"
output = "/dev/null"
write-out = "%{http_code} %{num_connects}\\n"
EOF
      offset=$((offset + chunk))
    done
    answers="$(curl -K "$config")"
    # Every PATCH answered 204, and all went over the one connection.
    echo "$answers" | awk '$1 != "204" { bad = 1 } { connects += $2 }
      END { if (bad || connects != 1) { print "curl: answers " $0 ", " connects " connections" > "/dev/stderr"; exit 1 } }'
  fi
  exit 0
fi

cd "$(dirname "$0")/.."
root="$PWD"

bytes="${BENCH_BYTES:-1073741824}"
chunk="${QUORVELLA_CHUNK_BYTES:-6291456}"
reps="${BENCH_REPS:-5}"
export QUORVELLA_CHUNK_BYTES="$chunk"
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time): scripts/setup installs it" >&2; exit 1; }
[ "$reps" -ge 1 ] || { echo "BENCH_REPS must be at least 1" >&2; exit 1; }

echo "== build (build/bench)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVELLA_BUILD_BENCH=ON -DQUORVELLA_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target tus_upload_bench >/dev/null

work="$(mktemp -d /tmp/qv-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/tmp" "$work/pieces"
export TMPDIR="$work/tmp"  # where our client keeps its data folder

echo "== $bytes bytes of random data, chunks of $chunk bytes, $reps rounds"
head -c "$bytes" /dev/urandom >"$work/source.bin"
split -b "$chunk" -d -a 5 "$work/source.bin" "$work/pieces/p"

node tests/e2e/tus_server.mjs --dir "$work/files" </dev/null >"$work/port" &
server_pid=$!
until grep -q port "$work/port" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { echo "the TUS server did not start" >&2; exit 1; }
  sleep 0.1
done
port="$(head -n 1 "$work/port" | sed 's/[^0-9]//g')"
endpoint="http://127.0.0.1:$port/files"

# The stored copy of an upload must equal the source; then it goes.
check_stored() {
  local id="${1##*/}"
  cmp -s "$work/source.bin" "$work/files/$id" || { echo "stored bytes differ: $1" >&2; exit 1; }
  rm -f "$work/files/$id" "$work/files/$id.json"
}

json_field() { node -e "console.log(JSON.parse(process.argv[1])[process.argv[2]])" "$1" "$2"; }

# One timed run of client $1; appends "client wall user sys maxrss_kib
# voluntary involuntary" to the results.
run_client() {
  local name="$1" out="$work/out" timing="$work/timing"
  local time_format='%e %U %S %M %w %c'
  case "$name" in
    quorvella)
      /usr/bin/time -f "$time_format" -o "$timing" \
        build/bench/bench/tus_upload_bench "$endpoint" "$work/source.bin" >"$out"
      check_stored "$(json_field "$(cat "$out")" url)"
      ;;
    tus-js-client)
      /usr/bin/time -f "$time_format" -o "$timing" \
        node bench/tus_js_upload.mjs "$endpoint" "$work/source.bin" "$chunk" >"$out"
      check_stored "$(json_field "$(cat "$out")" url)"
      ;;
    curl-1-patch | curl-chunks)
      local mode=one
      [ "$name" = curl-chunks ] && mode=chunks
      /usr/bin/time -f "$time_format" -o "$timing" bash "$root/bench/tus_upload_bench.sh" \
        --curl-run "$mode" "$endpoint" "$work/location" "$work/source.bin" "$bytes" "$chunk" \
        "$work/pieces"
      check_stored "$(cat "$work/location")"
      ;;
  esac
  echo "$name $(tail -n 1 "$timing")" >>"$work/results"
  echo "   $name: $(tail -n 1 "$timing" | awk '{ print $1 " s wall, " $2 + $3 " s CPU" }')"
}

clients=(quorvella tus-js-client curl-1-patch curl-chunks)
for ((round = 0; round < reps; round++)); do
  echo "== round $((round + 1))"
  for ((i = 0; i < ${#clients[@]}; i++)); do
    run_client "${clients[$(((round + i) % ${#clients[@]}))]}"
  done
done

node - "$bytes" "$work/results" <<'NODE'
const fs = require('node:fs');
const [bytesText, resultsPath] = process.argv.slice(2);
const bytes = Number(bytesText);
const gib = bytes / 2 ** 30;
const runs = new Map();
for (const line of fs.readFileSync(resultsPath, 'utf8').trim().split('\n')) {
  const [name, wall, user, sys, rss, vcsw, ivcsw] = line.split(' ');
  if (!runs.has(name)) runs.set(name, []);
  runs.get(name).push({
    wall: Number(wall), cpu: Number(user) + Number(sys), rss: Number(rss),
    switches: Number(vcsw) + Number(ivcsw),
  });
}
const min = (xs) => Math.min(...xs);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const stats = new Map();
for (const [name, rs] of runs) {
  const pick = (k) => rs.map((r) => r[k]);
  stats.set(name, {
    n: rs.length,
    wallMin: min(pick('wall')), wallMed: median(pick('wall')),
    cpuMin: min(pick('cpu')) / gib, cpuMed: median(pick('cpu')) / gib,
    rssMax: Math.max(...pick('rss')) / 1024, rssMed: median(pick('rss')) / 1024,
    swMed: median(pick('switches')) / gib,
  });
}
const ours = stats.get('quorvella');
const f = (x, d = 2, w = 7) => x.toFixed(d).padStart(w);
console.log('');
console.log(`${(bytes / 2 ** 20).toFixed(0)} MiB per upload, ${ours.n} runs each; wall and CPU include start-up and the create request`);
console.log('');
console.log('client          wall s          MB/s            CPU s/GiB        peak MiB        ctx sw/GiB  time/ours  CPU/ours');
console.log('                min     median  best    median  min     median   median  max     median      median     median');
for (const [name, s] of stats) {
  console.log(
    name.padEnd(15) + f(s.wallMin) + ' ' + f(s.wallMed) + ' ' +
    f(bytes / 1e6 / s.wallMin, 1) + ' ' + f(bytes / 1e6 / s.wallMed, 1) + ' ' +
    f(s.cpuMin) + ' ' + f(s.cpuMed) + '  ' +
    f(s.rssMed, 1) + ' ' + f(s.rssMax, 1) + ' ' +
    f(s.swMed, 0, 10) + '  ' +
    f(s.wallMed / ours.wallMed, 2, 9) + ' ' + f(s.cpuMed / ours.cpuMed, 2, 9));
}
console.log('');
console.log('time/ours, CPU/ours: above 1 means the client took longer or more CPU than ours.');
NODE
