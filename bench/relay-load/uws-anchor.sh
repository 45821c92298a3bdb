#!/usr/bin/env bash
# velocrin-relay against a room relay on uWebSockets/uSockets, same load,
# same runs. Builds uSockets with its own Makefile and our small room relay
# (uws_relay.cpp, the same records) against the two checkouts given, in a
# scratch copy (nothing of theirs is kept), then runs the relay load bench
# with the relay, an older relay if BEFORE is set, the anchor and the floor
# (floor-hop: one hop between two loops, sockets alone) taking turns, at each
# socket count and loop count, taking the rounds' ratios against the anchor
# and the floor of the same round.
#
#   bench/relay-load/uws-anchor.sh UWEBSOCKETS_CHECKOUT USOCKETS_CHECKOUT [BUILD_DIR]
#   env: LOOPS="1 8" (event loops of each server) COUNTS="1000 10000" ROUNDS=3
#        SECONDS_PER_RUN=5 BEFORE=path/to/an/older/velocrin-relay
#        SERVER_CPUS=0-7 LOAD_CPUS=8-11 (default: pinned apart on this machine)
#        PERF_DIR=dir (a profile of each, see run.sh; one subdirectory per loop count)
set -euo pipefail
cd "$(dirname "$0")/../.."
uws_checkout=${1:-}
us_checkout=${2:-}
build=${3:-build}

if [ -z "$uws_checkout" ] || [ -z "$us_checkout" ]; then
  echo "skipped: no checkouts of uWebSockets and uSockets given" >&2
  echo "usage: $0 UWEBSOCKETS_CHECKOUT USOCKETS_CHECKOUT [BUILD_DIR]" >&2
  exit 0
fi
[ -f "$uws_checkout/src/App.h" ] && [ -f "$uws_checkout/src/WebSocketProtocol.h" ] ||
  { echo "$uws_checkout has no src/App.h and src/WebSocketProtocol.h: not a uWebSockets checkout" >&2; exit 1; }
[ -f "$us_checkout/src/libusockets.h" ] && [ -f "$us_checkout/Makefile" ] ||
  { echo "$us_checkout has no src/libusockets.h and Makefile: not a uSockets checkout" >&2; exit 1; }

cmake --build "$build" --target velocrin-relay relay-load -j6 >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$us_checkout" "$scratch/uSockets"
make -s -C "$scratch/uSockets" >/dev/null 2>&1 ||
  { echo "the uSockets build failed; run make -C $scratch/uSockets to see why" >&2; exit 1; }
g++ -std=c++20 -O2 -DNDEBUG -DUWS_NO_ZLIB -DLIBUS_NO_SSL -I"$uws_checkout/src" -I"$scratch/uSockets/src" \
  bench/relay-load/uws_relay.cpp "$scratch/uSockets/uSockets.a" -lpthread -o "$scratch/uws-relay" ||
  { echo "the anchor relay did not build against $uws_checkout" >&2; exit 1; }
echo "anchor: uWebSockets $(git -C "$uws_checkout" rev-parse --short HEAD 2>/dev/null || echo '?'), uSockets $(git -C "$us_checkout" rev-parse --short HEAD 2>/dev/null || echo '?')"

# The floor under every server's CPU per packet, in the same rounds.
cmake --build "$build" --target floor-hop -j2 >/dev/null

servers="relay uws floor"
[ -n "${BEFORE:-}" ] && servers="relay before uws floor"
for loops in ${LOOPS:-1 8}; do
  echo "== $loops loop(s) each"
  UWS="$scratch/uws-relay" FLOOR="$build/bench/relay-load/floor-hop" SERVERS="$servers" REFERENCE=uws RELAY_THREADS=$loops \
    PERF_DIR=${PERF_DIR:+$PERF_DIR/$loops} \
    SERVER_CPUS=${SERVER_CPUS:-0-7} LOAD_CPUS=${LOAD_CPUS:-8-11} THREADS=${THREADS:-4} \
    OUT="$build/bench/relay-load/uws-$loops.jsonl" bench/relay-load/run.sh "$build"
done
