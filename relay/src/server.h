// The network side of velocrin-relay: one listening port for the WebSocket
// (any path) and the three HTTP endpoints, served by --threads event loops,
// each on its own thread, which share the broker (the rooms in this process
// behind one lock, or in Redis).
#pragma once

#include "options.h"

namespace velocrin::relay {

// Runs until SIGINT or SIGTERM; returns the process exit status.
int run_server(const Options& options);

}  // namespace velocrin::relay
