#include "http_session.h"

#include <optional>
#include <string_view>

#include "ws_session.h"

namespace velocrin::relay {
namespace {

constexpr std::chrono::seconds kAnswerTime{30};

class HttpSession : public Session {
 public:
  HttpSession(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : Session(ctx.registry()), ctx_(ctx), stream_(std::move(socket)), slot_(std::move(slot)) {}

  void run() {
    enlist();
    slot_->bind(weak_from_this());
    read_next();
  }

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
    if (ec) return;
    if (websocket::is_upgrade(parser_->get())) {
      if (ctx_.stopping()) return;
      stream_.expires_never();
      start_websocket(ctx_, stream_.release_socket(), std::move(slot_), parser_->release());
      return;
    }
    respond(parser_->release());
  }

  void respond(http::request<http::string_body> req) {
    auto res = std::make_shared<http::response<http::string_body>>(http_answer(req, ctx_));
    // One request per connection: the client polls every few seconds, and an
    // idle kept-alive socket would hold a connection slot for nothing.
    res->keep_alive(false);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    // The request time is for the request; a full ledger may take a slow
    // link longer to read.
    stream_.expires_after(kAnswerTime);
    http::async_write(stream_, *res, [self = shared(), res](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  Context& ctx_;
  beast::tcp_stream stream_;
  std::unique_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// The session starts on the socket's own loop.
void start_http(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot) {
  auto ex = socket.get_executor();
  auto session = std::make_shared<HttpSession>(ctx, std::move(socket), std::move(slot));
  net::post(ex, [session] { session->run(); });
}

http::response<http::string_body> http_answer(const http::request<http::string_body>& req, Context& ctx) {
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  const bool known = target == "/health" || target == "/api/stats" || target == "/api/ledger";

  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "velocrin-relay");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::cache_control, "no-store");
  if (!known) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found\n";
    return res;
  }
  if (req.method() == http::verb::options) {
    res.result(http::status::no_content);
    res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
    res.set(http::field::access_control_allow_headers, "*");
    res.set(http::field::access_control_max_age, "86400");
    return res;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD, OPTIONS");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed\n";
    return res;
  }
  if (target == "/health") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok\n";
  } else {
    res.set(http::field::content_type, "application/json");
    if (target == "/api/stats") {
      res.body() = ctx.with_hub([](Hub& h) { return h.stats_json(); });
    } else {
      // Built outside the hub's lock and shared by pollers until the store
      // changes: every poller would otherwise hold up every record.
      res.body() = *ctx.ledger();
    }
  }
  return res;
}

}  // namespace velocrin::relay
