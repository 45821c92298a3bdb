#!/usr/bin/env bash
# Load benchmark: velocrin-relay against the Node `ws` baseline, same load,
# same run. For each socket count, each server is started fresh, the sockets
# join rooms of two, the server's memory is read while they sit idle, then
# every socket keeps WINDOW small packets in flight for SECONDS.
#
#   bench/relay-load/run.sh [BUILD_DIR]      (default: build)
#   env: COUNTS="1000 10000" WINDOW=2 SECONDS_PER_RUN=5 THREADS=8 (load tool)
#        ROUNDS=3 (relay and baseline alternate, each round in the other order)
#        RELAY_THREADS=8 (relay event loops) RELAY_ARGS="..." (more relay flags)
# The machine's load moves the figures a lot, so each round's ratio pairs
# runs taken seconds apart, and the summary gives the median of the rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
relay=$build/relay/velocrin-relay
load=$build/bench/relay-load/relay-load
counts=${COUNTS:-"1000 10000"}
window=${WINDOW:-2}
seconds=${SECONDS_PER_RUN:-5}
threads=${THREADS:-8}
rounds=${ROUNDS:-3}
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
  for round in $(seq 1 "$rounds"); do
    order="relay baseline"
    [ $((round % 2)) -eq 0 ] && order="baseline relay"
    for server in $order; do
      while ! port_free $port; do port=$((port + 1)); done
      if [ "$server" = relay ]; then
        # The bench's own limits: one address opens every socket, and each
        # socket sends far faster than any person would.
        "$relay" --port $port --quiet --max-connections 30000 --max-per-address 30000 --max-pending 30000 --max-pending-per-address 30000 \
          --rate 1000000 --burst 1000000 --threads "$relay_threads" ${RELAY_ARGS:-} 2>/dev/null &
      else
        node bench/relay-load/baseline-relay.mjs $port 2>/dev/null &
      fi
      pid=$!
      wait_up $port
      "$load" --port $port --sockets "$n" --window "$window" --threads "$threads" \
        --seconds "$seconds" --pid $pid --label "$server" | sed "s/^{/{\"round\":$round,/" | tee -a "$out"
      kill $pid
      wait $pid 2>/dev/null || true
      port=$((port + 1))
    done
  done
done

node -e '
const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const f = (x, d = 1) => Number(x).toFixed(d);
for (const n of [...new Set(rows.map((r) => r.sockets))]) {
  const pairs = [];
  for (const round of [...new Set(rows.filter((x) => x.sockets === n).map((x) => x.round))]) {
    const r = rows.find((x) => x.sockets === n && x.round === round && x.label === "relay");
    const b = rows.find((x) => x.sockets === n && x.round === round && x.label === "baseline");
    if (r && b) pairs.push({ r, b });
  }
  if (!pairs.length) continue;
  const m = (side, key) => median(pairs.map((p) => p[side][key]));
  console.log(`${n} sockets, ${pairs.length} rounds (medians): ` +
    `relay ${f(m("r", "delivered_per_s"), 0)}/s p50 ${f(m("r", "p50_ms"))} ms p99 ${f(m("r", "p99_ms"))} ms, ` +
    `${f(m("r", "idle_bytes_per_conn") / 1024)} KiB/idle conn, cpu ${f(m("r", "cpu_percent"), 0)}% | ` +
    `node ${f(m("b", "delivered_per_s"), 0)}/s p50 ${f(m("b", "p50_ms"))} ms p99 ${f(m("b", "p99_ms"))} ms, ` +
    `${f(m("b", "idle_bytes_per_conn") / 1024)} KiB/idle conn, cpu ${f(m("b", "cpu_percent"), 0)}% | ` +
    `throughput ${f(median(pairs.map((p) => p.r.delivered_per_s / p.b.delivered_per_s)), 2)}x ` +
    `(rounds: ${pairs.map((p) => f(p.r.delivered_per_s / p.b.delivered_per_s, 2)).join(", ")}), ` +
    `p99 ${f(median(pairs.map((p) => p.b.p99_ms / p.r.p99_ms)), 2)}x better`);
}' "$out"
