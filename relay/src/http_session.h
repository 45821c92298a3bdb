// A plain HTTP connection: one request read within the request time, then
// either a WebSocket upgrade or one answer and the close.
#pragma once

#include <memory>

#include "context.h"
#include "net.h"

namespace velocrin::relay {

void start_http(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot);

// The answer to a request that is not an upgrade: /health, /api/stats and
// /api/ledger, the CORS preflight, 404 and 405. Needs no socket.
http::response<http::string_body> http_answer(const http::request<http::string_body>& req, Context& ctx);

}  // namespace velocrin::relay
