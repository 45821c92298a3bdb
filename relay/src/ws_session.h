// A WebSocket connection: its reads, piece by piece, into the hub; its
// writes through one queue; its bounds (slow reader, unfinished message,
// the relay's memory) and its close.
#pragma once

#include <memory>

#include "context.h"
#include "net.h"

namespace velocrin::relay {

// Takes over a connection whose upgrade request has been read and answers
// the handshake once the connection is counted.
void start_websocket(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot,
                     http::request<http::string_body> req);

}  // namespace velocrin::relay
