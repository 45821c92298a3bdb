#!/usr/bin/env bash
# Load benchmark: velocrin-relay against the Node `ws` baseline, same load,
# same run. For each socket count, each server is started fresh, the sockets
# join rooms of two, the server's memory is read while they sit idle, then
# every socket keeps WINDOW small packets in flight for SECONDS.
#
#   bench/relay-load/run.sh [BUILD_DIR]      (default: build)
#   env: COUNTS="1000 10000" WINDOW=2 SECONDS_PER_RUN=5 THREADS=8 (load tool)
#        RELAY_THREADS=8 (relay event loops) RELAY_ARGS="..." (more relay flags)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
relay=$build/relay/velocrin-relay
load=$build/bench/relay-load/relay-load
counts=${COUNTS:-"1000 10000"}
window=${WINDOW:-2}
seconds=${SECONDS_PER_RUN:-5}
threads=${THREADS:-8}
cores=$(nproc)
relay_threads=${RELAY_THREADS:-$((cores > 8 ? 8 : cores))}
out=${OUT:-$build/bench/relay-load/results.jsonl}

for f in "$relay" "$load"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done
# 10k sockets on each side of the loopback.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 10500 ] || echo "warning: ulimit -n is $(ulimit -n); 10k sockets need more" >&2

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_up() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

port=18900
: >"$out"
for n in $counts; do
  for server in relay baseline; do
    while ! port_free $port; do port=$((port + 1)); done
    if [ "$server" = relay ]; then
      # The bench's own limits: one address opens every socket, and each
      # socket sends far faster than any person would.
      "$relay" --port $port --quiet --max-connections 30000 --max-per-address 30000 \
        --rate 1000000 --burst 1000000 --threads "$relay_threads" ${RELAY_ARGS:-} 2>/dev/null &
    else
      node bench/relay-load/baseline-relay.mjs $port 2>/dev/null &
    fi
    pid=$!
    wait_up $port
    "$load" --port $port --sockets "$n" --window "$window" --threads "$threads" \
      --seconds "$seconds" --pid $pid --label "$server" | tee -a "$out"
    kill $pid
    wait $pid 2>/dev/null || true
    port=$((port + 1))
  done
done

node -e '
const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
for (const n of [...new Set(rows.map((r) => r.sockets))]) {
  const r = rows.find((x) => x.sockets === n && x.label === "relay");
  const b = rows.find((x) => x.sockets === n && x.label === "baseline");
  if (!r || !b) continue;
  console.log(`${n} sockets: relay ${r.delivered_per_s}/s p50 ${r.p50_ms} ms p99 ${r.p99_ms} ms, ` +
    `${(r.idle_bytes_per_conn / 1024).toFixed(1)} KiB/idle conn, cpu ${r.cpu_percent}% | ` +
    `node ${b.delivered_per_s}/s p50 ${b.p50_ms} ms p99 ${b.p99_ms} ms, ` +
    `${(b.idle_bytes_per_conn / 1024).toFixed(1)} KiB/idle conn, cpu ${b.cpu_percent}% | ` +
    `throughput ${(r.delivered_per_s / b.delivered_per_s).toFixed(2)}x, p99 ${(b.p99_ms / r.p99_ms).toFixed(2)}x better`);
}' "$out"
