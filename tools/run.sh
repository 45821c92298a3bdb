#!/usr/bin/env bash
# Installs what is missing, builds, starts a local relay and runs the app.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"

host=127.0.0.1
port=8080
listening() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

relay=build/relay/velocrin-relay
if [ -x "$relay" ]; then
  # The app would talk to whatever answers there instead of its own relay.
  if listening; then
    echo "tools/run.sh: $host:$port is already taken by another program, so the relay cannot start there." >&2
    echo "Stop that program (ss -ltnp 'sport = :$port' shows which) and run tools/run.sh again." >&2
    exit 1
  fi
  "$relay" --listen "$host" --port "$port" &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
  until listening; do
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      echo "tools/run.sh: the relay did not start on $host:$port." >&2
      exit 1
    fi
    sleep 0.1
  done
fi

chosen="${XDG_CONFIG_HOME:-$HOME/.config}/velocrin/relay.conf"
if grep -q '^url=' "$chosen" 2>/dev/null; then
  echo "tools/run.sh: the app talks to the relay chosen earlier with --relay ($(sed -n 's/^url=//p' "$chosen")," \
    "see $chosen); 'build/shell/velocrin --relay ws://$host:$port' points it at this local one again." >&2
fi
build/shell/velocrin
