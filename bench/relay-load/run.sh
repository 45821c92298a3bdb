#!/usr/bin/env bash
# Load benchmark: velocrin-relay against the Node `ws` baseline and a
# websocketpp relay, same load, same run. For each socket count, each server
# is started fresh, the sockets join rooms of two, the server's memory is
# read while they sit idle, then every socket keeps WINDOW small packets in
# flight for SECONDS.
#
#   bench/relay-load/run.sh [BUILD_DIR]      (default: build)
#   env: COUNTS="1000 10000" WINDOW=2 SECONDS_PER_RUN=5 THREADS=8 (load tool)
#        ROUNDS=3 (the servers take turns, each round starting one further on)
#        RELAY_THREADS=N (relay event loops; default: the relay's own default,
#          and as many threads for the websocketpp relay) RELAY_ARGS="..."
#        BEFORE=path/to/an/older/velocrin-relay (run beside the others as "before")
#        UWS=path/to/uws-relay (the uWebSockets anchor, built by uws-anchor.sh)
#        SERVERS="relay before uws" (a subset of relay baseline websocketpp before uws floor)
#        REFERENCE=uws (the server the ratios are taken against; default baseline)
#        SERVER_CPUS=0-7 LOAD_CPUS=8-11 (pin the servers and the load tool apart)
#        FLOOR=path/to/floor-hop (the floor takes its turn in the rounds, on the
#          servers' cores, and the summary gives each server's CPU per packet
#          against it)
#        PERF_DIR=dir (one more round after the measured ones, not counted:
#          `perf stat` of each server's syscalls for 2 s, then `perf record -g`
#          for 2 s, into dir)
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
# The relay's own default: one loop per core, at most 8.
anchor_threads=${RELAY_THREADS:-$((cores > 8 ? 8 : cores))}
relay_threads=()
[ -n "${RELAY_THREADS:-}" ] && relay_threads=(--threads "$RELAY_THREADS")
wspp=$build/bench/relay-load/websocketpp-relay
before=${BEFORE:-}
out=${OUT:-$build/bench/relay-load/results.jsonl}

uws=${UWS:-}
floor=${FLOOR:-}
perf_dir=${PERF_DIR:-}
servers=(relay baseline)
[ -x "$wspp" ] && servers+=(websocketpp) || echo "no $wspp (libwebsocketpp-dev missing?): that anchor is left out" >&2
[ -n "$before" ] && servers+=(before)
[ -n "$uws" ] && servers+=(uws)
[ -n "$floor" ] && servers+=(floor)
[ -n "${SERVERS:-}" ] && read -r -a servers <<<"$SERVERS"

for f in "$relay" "$load" ${before:+"$before"} ${uws:+"$uws"} ${floor:+"$floor"}; do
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
# Servers and the load tool on cores of their own, when SERVER_CPUS/LOAD_CPUS say which.
pin=()
[ -n "${SERVER_CPUS:-}" ] && pin=(taskset -c "$SERVER_CPUS")
[ -n "$perf_dir" ] && mkdir -p "$perf_dir"
# What perf sees of a server while it is loaded: its syscalls, then where its CPU goes.
profile() {
  local name=$perf_dir/$1 pid=$2
  sleep 1.5
  perf stat -x, -e task-clock,context-switches,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_write,syscalls:sys_enter_writev,syscalls:sys_enter_recvmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_read,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_futex \
    -p "$pid" -o "$name.stat" -- sleep 2 2>/dev/null || true
  perf record -q -g -p "$pid" -o "$name.data" -- sleep 2 >/dev/null 2>&1 || true
}
: >"$out"
for n in $counts; do
  for round in $(seq 1 "$rounds") ${perf_dir:+perf}; do
    # Each round starts one server further on, so none always runs first.
    [ "$round" = perf ] && turn=1 || turn=$round
    order=("${servers[@]:$(((turn - 1) % ${#servers[@]}))}" "${servers[@]:0:$(((turn - 1) % ${#servers[@]}))}")
    rows=$out run_seconds=$seconds
    # Long enough for both of the profile's parts.
    [ "$round" = perf ] && rows=$perf_dir/rows.jsonl run_seconds=$((${seconds%.*} + 4))
    for server in "${order[@]}"; do
      if [ "$server" = floor ]; then
        # Both ends of each connection are the floor's own descriptors.
        fit=$((n < ($(ulimit -n) - 64) / 2 ? n : ($(ulimit -n) - 64) / 2))
        "${pin[@]}" "$floor" --sockets "$fit" --window "$window" --seconds "$run_seconds" >"$rows.floor" &
        pid=$!
        prof=
        if [ "$round" = perf ]; then
          profile "floor-$n" $pid &
          prof=$!
        fi
        wait $pid
        [ -n "$prof" ] && wait $prof
        sed "s/^{/{\"round\":\"$round\",\"requested_sockets\":$n,/" "$rows.floor" | tee -a "$rows"
        rm -f "$rows.floor"
        continue
      fi
      while ! port_free $port; do port=$((port + 1)); done
      # The bench's own limits: one address opens every socket, and each
      # socket sends far faster than any person would.
      limits=(--max-connections 30000 --max-per-address 30000 --max-pending 30000 --max-pending-per-address 30000
        --rate 1000000 --burst 1000000)
      case $server in
        # The per-prefix limits are newer than some relays compared as "before".
        relay) "${pin[@]}" "$relay" --port $port --quiet "${limits[@]}" --max-per-prefix 30000 --max-pending-per-prefix 30000 \
          "${relay_threads[@]}" ${RELAY_ARGS:-} 2>/dev/null & ;;
        # The older relay with as many loops as the current one has by default.
        before) "${pin[@]}" "$before" --port $port --quiet "${limits[@]}" --threads "$anchor_threads" ${RELAY_ARGS:-} 2>/dev/null & ;;
        websocketpp) "${pin[@]}" "$wspp" $port "$anchor_threads" 2>/dev/null & ;;
        uws) "${pin[@]}" "$uws" $port "$anchor_threads" 2>/dev/null & ;;
        baseline) "${pin[@]}" node bench/relay-load/baseline-relay.mjs $port 2>/dev/null & ;;
      esac
      pid=$!
      wait_up $port
      prof=
      if [ "$round" = perf ]; then
        # The profile starts once the sockets have joined and the load runs.
        (sleep 1; profile "$server-$n" $pid) &
        prof=$!
      fi
      ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$load" --port $port --sockets "$n" --window "$window" --threads "$threads" \
        --seconds "$run_seconds" --pid $pid --label "$server" | sed "s/^{/{\"round\":\"$round\",/" | tee -a "$rows"
      [ -n "$prof" ] && wait $prof
      kill $pid
      wait $pid 2>/dev/null || true
      port=$((port + 1))
    done
  done
done

node -e '
const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
const ref = process.argv[2];
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const f = (x, d = 1) => Number(x).toFixed(d);
// The floor may have opened fewer connections than asked for (it holds both ends).
const count = (x) => x.requested_sockets ?? x.sockets;
for (const n of [...new Set(rows.map(count))]) {
  const rounds = [...new Set(rows.filter((x) => count(x) === n).map((x) => x.round))];
  const at = (label, round) => rows.find((x) => count(x) === n && x.round === round && x.label === label);
  console.log(`${n} sockets, medians of ${rounds.length} rounds:`);
  const floors = rounds.map((r) => at("floor", r)).filter(Boolean);
  if (floors.length)
    console.log(`  floor       ${f(median(floors.map((x) => x.hops_per_s)), 0).padStart(7)} hops/s  ` +
      `${f(median(floors.map((x) => x.cpu_us_per_hop)))} us CPU/hop (rounds: ${floors.map((x) => f(x.cpu_us_per_hop)).join(", ")})`);
  // Each round against the floor of that round.
  const toFloor = (label) => {
    const rs = rounds.map((r) => [at(label, r), at("floor", r)]).filter(([x, fl]) => x && fl);
    if (!rs.length) return "";
    const q = rs.map(([x, fl]) => x.cpu_us_per_delivery / fl.cpu_us_per_hop);
    return `  CPU/packet ${f(median(q), 2)}x the floor (rounds: ${q.map((r) => f(r, 2)).join(", ")})`;
  };
  for (const label of ["relay", "before", "websocketpp", "uws", "baseline"]) {
    const runs = rounds.map((r) => [at(label, r), at(ref, r)]).filter(([x, b]) => x && b);
    if (!runs.length) continue;
    const m = (key) => median(runs.map(([x]) => x[key]));
    const ratios = runs.map(([x, b]) => x.delivered_per_s / b.delivered_per_s);
    console.log(`  ${label.padEnd(11)} ${f(m("delivered_per_s"), 0).padStart(7)}/s  p50 ${f(m("p50_ms"))} ms  p99 ${f(m("p99_ms"))} ms  ` +
      `${f(m("cpu_us_per_delivery"))} us CPU/packet  cpu ${f(m("cpu_percent"), 0)}%  ${f(m("idle_bytes_per_conn") / 1024)} KiB/idle conn` +
      (label === ref ? "" : `  ${f(median(ratios), 2)}x the ${ref} (rounds: ${ratios.map((r) => f(r, 2)).join(", ")}), ` +
        `CPU/packet ${f(median(runs.map(([x, b]) => x.cpu_us_per_delivery / b.cpu_us_per_delivery)), 2)}x, ` +
        `p99 ${f(median(runs.map(([x, b]) => b.p99_ms / x.p99_ms)), 2)}x better`) + toFloor(label));
  }
}' "$out" "${REFERENCE:-baseline}"
