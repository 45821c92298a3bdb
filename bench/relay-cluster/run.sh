#!/usr/bin/env bash
# The relay cluster's load benchmark: the in-process relay beside 1, 2 and 3
# nodes on one Redis, same load, same run (see README.md here).
#
#   bench/relay-cluster/run.sh [BUILD_DIR]      (default: build)
#   env: see run.ts; BEFORE_RELAY=path adds an earlier relay build (in-process,
#   or on Redis with BEFORE_NODES)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
for f in "$build/relay/velocrin-relay" "$build/bench/relay-load/relay-load" ${BEFORE_RELAY:+"$BEFORE_RELAY"}; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build --target velocrin-relay relay-load)" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "redis-server missing: tools/install-deps.sh installs it" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
exec node --import tsx bench/relay-cluster/run.ts "$build"
