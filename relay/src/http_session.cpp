/*
 * Carries one accepted socket through a single HTTP request, ending in a WebSocket handover or one
 * answer and a close. start_http posts the session to the socket's loop, where it registers
 * itself, reads the request under a deadline and picks the path. An accepted upgrade takes the
 * socket, slot and request away; everything else goes through http_answer, whose result is posted
 * back to the loop before it is written. The free functions at the end build answers without
 * touching a socket.
 */
#include "http_session.h"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <sstream>
#include <string_view>

#include "ws_session.h"

namespace velocrin::relay {
namespace {

// A request without an Origin header passes: browsers send one on WebSocket handshakes, other
// clients need not.
bool upgrade_allowed(const http::request<http::string_body>& req, const Context& ctx) {
  auto origin = req.find(http::field::origin);
  return origin == req.end() || origin_allowed(std::string_view(origin->value().data(), origin->value().size()), ctx.opts());
}

constexpr std::chrono::seconds kAnswerTime{30};

// Kept alive by the handlers that hold a shared pointer to it. When the last one returns without
// starting more work, the object goes, and with it the socket and slot it still owns.
class HttpSession : public Session {
 public:
  HttpSession(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : Session(ctx.registry()), ctx_(ctx), stream_(std::move(socket)), slot_(std::move(slot)) {}

  void run() {
    enlist();
    // Needs a shared pointer to exist already, so this cannot move into the constructor. The
    // session owns the slot, so a strong pointer back would be a cycle.
    slot_->bind(weak_from_this());
    read_next();
  }

  // Posted because the stream may only be touched on its own loop. Closing it makes a pending read
  // or write finish with an error, which lets the session go.
  void stop() override {
    net::post(stream_.get_executor(), [self = shared()] {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }
  void kick(const char*) override { stop(); }

 private:
  std::shared_ptr<HttpSession> shared() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }

  void read_next() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // One deadline for header and body together; bytes trickling in do not extend it.
    stream_.expires_after(std::chrono::milliseconds(ctx_.opts().limits.request_time_ms));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec == http::error::end_of_stream) {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    // A timeout, a malformed request or one over the limits gets no answer; the socket closes with
    // the session.
    if (ec) return;
    const bool upgrade = websocket::is_upgrade(parser_->get());
    // A refused origin is logged here and falls through to respond(), where http_answer repeats
    // the test and gives the 403. An allowed upgrade on an unhealthy node falls through too, and
    // gets the 503.
    if (upgrade && !upgrade_allowed(parser_->get(), ctx_)) {
      ctx_.refused("origin not allowed");
    } else if (upgrade && ctx_.broker().healthy()) {
      if (ctx_.stopping()) return;
      stream_.expires_never();
      start_websocket(ctx_, stream_.release_socket(), std::move(slot_), parser_->release());
      return;
    }
    respond(parser_->release());
  }

  void respond(http::request<http::string_body> req) {
    const bool head = req.method() == http::verb::head;
    http_answer(req, ctx_, [self = shared(), head](Response r) {
      // The answer may come from another thread (Redis's).
      net::post(self->stream_.get_executor(),
                [self, head, res = std::make_shared<Response>(std::move(r))] { self->send(res, head); });
    });
  }

  void send(const std::shared_ptr<Response>& res, bool head) {
    // One request per connection: the client polls every few seconds, and an
    // idle kept-alive socket would hold a connection slot for nothing.
    res->keep_alive(false);
    res->prepare_payload();
    // Cleared only after prepare_payload has set Content-Length, so HEAD reports the length GET
    // would: for /health, 3 for "ok\n", with no body sent.
    if (head) res->body().clear();
    // The request time is for the request; a full ledger may take a slow
    // link longer to read.
    stream_.expires_after(kAnswerTime);
    // The handler holds `res` because async_write reads from the message until it completes.
    http::async_write(stream_, *res, [self = shared(), res](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  Context& ctx_;
  beast::tcp_stream stream_;
  std::unique_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  // A parser serves one message, so read_next builds it in place for the request.
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// The session starts on the socket's own loop.
void start_http(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot) {
  // Taken before the socket is moved from.
  auto ex = socket.get_executor();
  auto session = std::make_shared<HttpSession>(ctx, std::move(socket), std::move(slot));
  net::post(ex, [session] { session->run(); });
}

// The order of the tests matters: unknown paths, preflights and wrong methods are answered without
// asking the broker's health. `req` is not used after this returns, so a late `done` may outlive
// it.
void http_answer(const http::request<http::string_body>& req, Context& ctx, std::function<void(Response)> done) {
  std::string_view target(req.target().data(), req.target().size());
  // Without a '?' find gives npos and the whole target stays; "/api/stats?x=1" becomes
  // "/api/stats".
  target = target.substr(0, target.find('?'));
  const bool known = target == "/health" || target == "/api/stats" || target == "/api/ledger";

  Response res{http::status::ok, req.version()};
  res.set(http::field::server, "velocrin-relay");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::cache_control, "no-store");
  // Moves `res` away, so each use returns at once.
  auto plain = [&](http::status status, const char* text) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = text;
    done(std::move(res));
  };
  // Asked for a page of an origin that may not, or while the node cannot
  // serve WebSockets.
  if (websocket::is_upgrade(req) && !upgrade_allowed(req, ctx)) return plain(http::status::forbidden, "origin not allowed\n");
  if (websocket::is_upgrade(req)) return plain(http::status::service_unavailable, "unavailable\n");
  if (!known) return plain(http::status::not_found, "not found\n");
  if (req.method() == http::verb::options) {
    res.result(http::status::no_content);
    res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
    res.set(http::field::access_control_allow_headers, "*");
    res.set(http::field::access_control_max_age, "86400");
    return done(std::move(res));
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.set(http::field::allow, "GET, HEAD, OPTIONS");
    return plain(http::status::method_not_allowed, "method not allowed\n");
  }
  // A node that cannot reach the shared state says so, and a load balancer
  // takes it out until it can again.
  if (!ctx.broker().healthy()) return plain(http::status::service_unavailable, "unavailable\n");
  if (target == "/health") return plain(http::status::ok, "ok\n");
  res.set(http::field::content_type, "application/json");
  // Owns the response and `done`, since the broker may call it after this function has returned.
  // It moves both parts out, so it is good for one call. An empty text counts as failure and
  // becomes a 503.
  auto with_body = [res = std::move(res), done = std::move(done)](std::string text) mutable {
    if (text.empty()) {
      res.result(http::status::service_unavailable);
      text = R"({"ok":false})";
    }
    res.body() = std::move(text);
    done(std::move(res));
  };
  if (target == "/api/stats")
    ctx.broker().stats(std::move(with_body));
  else
    ctx.broker().ledger(std::move(with_body));
}

// Requires a broker that calls back before returning: the callback writes to a local, which is
// read right after.
Response http_answer(const http::request<http::string_body>& req, Context& ctx) {
  std::optional<Response> out;
  http_answer(req, ctx, [&](Response r) { out = std::move(r); });
  return std::move(*out);
}

// Does not look at the Upgrade and Connection headers; on_read tests those with is_upgrade before
// handing a request on.
Upgrade upgrade_answer(const http::request<http::string_body>& req) {
  Upgrade out;
  // `why` is kept as a bare pointer in the result, so it must be a string literal or live as long.
  auto refuse = [&](http::status status, const char* why) {
    Response res{status, req.version()};
    res.set(http::field::server, "velocrin-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
    res.keep_alive(false);
    res.body() = std::string(why) + "\n";
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    out.answer = text.str();
    out.refusal = why;
    return out;
  };
  const auto key = req[http::field::sec_websocket_key];
  const auto version = req[http::field::sec_websocket_version];
  // Beast gives the version as major times ten plus minor: 11 is HTTP/1.1, and 10 is refused.
  if (req.method() != http::verb::get || req.version() < 11) return refuse(http::status::bad_request, "not a GET of HTTP/1.1");
  if (req[http::field::host].empty()) return refuse(http::status::bad_request, "no Host");
  // A client's key is 16 random bytes in base64.
  if (key.size() != 24) return refuse(http::status::bad_request, "bad Sec-WebSocket-Key");
  if (version.empty()) return refuse(http::status::bad_request, "no Sec-WebSocket-Version");
  if (version != "13") return refuse(http::status::upgrade_required, "unsupported Sec-WebSocket-Version");
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The accept key is the base64 of the SHA-1 of the key's text, not decoded, followed by the
  // protocol's fixed GUID.
  std::string keyed(key.data(), key.size());
  keyed += kGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(keyed.data(), keyed.size(), digest.data(), &digest_len, EVP_sha1(), nullptr);
  // The 20 digest bytes encode to 28 characters, and EVP_EncodeBlock adds a NUL: 29 of the 32
  // bytes. The returned length leaves the NUL out.
  std::array<unsigned char, 32> accept{};
  const int accept_len = EVP_EncodeBlock(accept.data(), digest.data(), static_cast<int>(digest_len));
  out.answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out.answer.append(reinterpret_cast<const char*>(accept.data()), static_cast<std::size_t>(accept_len));
  out.answer += "\r\nServer: velocrin-relay\r\n\r\n";
  return out;
}

}  // namespace velocrin::relay
