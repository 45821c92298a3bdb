#!/usr/bin/env bash
# Installs what is missing, builds, starts a local relay and runs the app.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"

relay=build/relay/velocrin-relay
if [ -x "$relay" ]; then
  "$relay" --listen 127.0.0.1 --port 8080 &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
fi
build/shell/velocrin
