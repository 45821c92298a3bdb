// A WebSocket connection: its reads, a turn at a time, into the broker; its
// writes through one queue; its bounds (slow reader, unfinished message,
// idle peer, the relay's memory) and its close.
#pragma once

#include <memory>

#include "context.h"
#include "net.h"

namespace velocrin::relay {

// Takes over a connection whose upgrade request has been read and answers
// the handshake once the connection is counted.
void start_websocket(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot,
                     const http::request<http::string_body>& req);

// The clock work of the WebSockets of the calling thread's loop: deadlines
// of unfinished messages and closing handshakes, pings to idle peers.
void tick_websockets();

}  // namespace velocrin::relay
