// The network side of velocrin-relay: one listening port for the WebSocket
// (any path) and the three HTTP endpoints, on a single-threaded io_context.
#pragma once

#include "options.h"

namespace velocrin::relay {

// Runs until SIGINT or SIGTERM; returns the process exit status.
int run_server(const Options& options);

}  // namespace velocrin::relay
