// A plain HTTP connection: one request read within the request time, then
// either a WebSocket upgrade or one answer and the close.
#pragma once

#include <functional>
#include <memory>

#include "context.h"
#include "net.h"

namespace velocrin::relay {

void start_http(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot);

using Response = http::response<http::string_body>;

// The answer to a request that is not an upgrade: /health, /api/stats and
// /api/ledger, the CORS preflight, 404 and 405; 503 while the shared state
// cannot be reached. Needs no socket. `done` may run on another thread.
void http_answer(const http::request<http::string_body>& req, Context& ctx, std::function<void(Response)> done);
// The same where the answer comes at once (the rooms in this process).
Response http_answer(const http::request<http::string_body>& req, Context& ctx);

// The answer to a WebSocket upgrade request: 101 with its accept key, or
// the refusal (400, or 426 for another protocol version) and why.
struct Upgrade {
  std::string answer;        // the whole HTTP answer, ready to send
  const char* refusal = nullptr;  // null when the upgrade is accepted
};
Upgrade upgrade_answer(const http::request<http::string_body>& req);

}  // namespace velocrin::relay
