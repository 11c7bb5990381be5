#!/usr/bin/env bash
# Upload throughput and peak memory of the application's TUS client against
# the real @tus/server on loopback, side by side in one run with the
# reference client tus-js-client and with curl sending the same bytes as
# PATCH requests of the same chunk size to an upload created beforehand.
# Run by hand (never by CI):
#
#   bench/tus_upload_bench.sh            # 1 GiB, 6 MiB chunks
#   BENCH_BYTES=268435456 QUORVELLA_CHUNK_BYTES=1048576 bench/tus_upload_bench.sh
#
# Needs what scripts/setup installs, plus GNU time (/usr/bin/time) for the
# memory of the curl runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bytes="${BENCH_BYTES:-1073741824}"
chunk="${QUORVELLA_CHUNK_BYTES:-6291456}"
export QUORVELLA_CHUNK_BYTES="$chunk"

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

echo "== $bytes bytes of random data, chunks of $chunk bytes"
head -c "$bytes" /dev/urandom >"$work/source.bin"

node tests/e2e/tus_server.mjs --dir "$work/files" </dev/null >"$work/port" &
server_pid=$!
until grep -q port "$work/port" 2>/dev/null; do sleep 0.1; done
port="$(head -n 1 "$work/port" | sed 's/[^0-9]//g')"
endpoint="http://127.0.0.1:$port/files"

# The stored copy of an upload must equal the source.
check_stored() {
  local url="$1"
  cmp -s "$work/source.bin" "$work/files/${url##*/}" || { echo "stored bytes differ: $url" >&2; exit 1; }
  rm -f "$work/files/${url##*/}"
}

json_field() { node -e "console.log(JSON.parse(process.argv[1])[process.argv[2]])" "$1" "$2"; }

echo "== quorvella"
ours="$(build/bench/bench/tus_upload_bench "$endpoint" "$work/source.bin")"
check_stored "$(json_field "$ours" url)"

echo "== tus-js-client"
js="$(node bench/tus_js_upload.mjs "$endpoint" "$work/source.bin" "$chunk")"
check_stored "$(json_field "$js" url)"

echo "== curl"
location="$(curl -sS -i -X POST -H 'Tus-Resumable: 1.0.0' -H "Upload-Length: $bytes" "$endpoint" |
  tr -d '\r' | awk -F': ' 'tolower($1)=="location"{print $2}')"
peak=0
start_ns="$(date +%s%N)"
for ((offset = 0; offset < bytes; offset += chunk)); do
  len=$((bytes - offset < chunk ? bytes - offset : chunk))
  status="$(tail -c +$((offset + 1)) "$work/source.bin" | head -c "$len" |
    { if [ -x /usr/bin/time ]; then /usr/bin/time -f '%M' -o "$work/rss" curl -sS -o /dev/null -w '%{http_code}' \
        -X PATCH -H 'Tus-Resumable: 1.0.0' -H "Upload-Offset: $offset" \
        -H 'Content-Type: application/offset+octet-stream' -H "Content-Length: $len" \
        -H 'Transfer-Encoding:' -H 'Expect:' -T - "$location";
      else curl -sS -o /dev/null -w '%{http_code}' \
        -X PATCH -H 'Tus-Resumable: 1.0.0' -H "Upload-Offset: $offset" \
        -H 'Content-Type: application/offset+octet-stream' -H "Content-Length: $len" \
        -H 'Transfer-Encoding:' -H 'Expect:' -T - "$location"; fi; })" || true  # tail ends on SIGPIPE
  [ "$status" = "204" ] || { echo "curl PATCH at $offset answered $status" >&2; exit 1; }
  if [ -f "$work/rss" ]; then
    rss="$(tail -n 1 "$work/rss")"
    if [ "$rss" -gt "$peak" ]; then peak="$rss"; fi
  fi
done
curl_seconds="$(node -e "console.log(($(date +%s%N) - $start_ns) / 1e9)")"
check_stored "$location"
curl_json="{\"seconds\": $curl_seconds, \"peak_rss_kib\": $([ "$peak" -gt 0 ] && echo "$peak" || echo null)}"

node - "$bytes" "$ours" "$js" "$curl_json" <<'NODE'
const [bytes, ...runs] = process.argv.slice(2);
const [ours, js, curl] = runs.map((r) => JSON.parse(r));
const mb = Number(bytes) / 1e6;
const row = (name, r) => {
  const rate = (mb / r.seconds).toFixed(1).padStart(8);
  const mem = r.peak_rss_kib == null ? '     n/a' : (r.peak_rss_kib / 1024).toFixed(1).padStart(8);
  console.log(`${name.padEnd(16)} ${r.seconds.toFixed(2).padStart(8)} s ${rate} MB/s ${mem} MiB peak`);
};
console.log('');
row('quorvella', ours);
row('tus-js-client', js);
row('curl', curl);
const ratio = (a, b) => (b / a).toFixed(2);
console.log('');
console.log(`throughput quorvella / tus-js-client: ${ratio(ours.seconds, js.seconds)}`);
console.log(`throughput quorvella / curl:          ${ratio(ours.seconds, curl.seconds)}`);
if (js.peak_rss_kib) console.log(`peak memory quorvella / tus-js-client: ${(ours.peak_rss_kib / js.peak_rss_kib).toFixed(2)}`);
if (curl.peak_rss_kib) console.log(`peak memory quorvella / curl (one PATCH): ${(ours.peak_rss_kib / curl.peak_rss_kib).toFixed(2)}`);
NODE
