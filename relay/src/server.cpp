#include "server.h"

#include <sys/resource.h>

#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "hub.h"

namespace velocrin::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One line per event on stderr; never a payload, nick or room id.
class Log {
 public:
  explicit Log(bool quiet) : quiet_(quiet) {}
  void event(const std::string& line) const {
    if (!quiet_) write(line);
  }
  void error(const std::string& line) const { write("error " + line); }

 private:
  static void write(const std::string& line) {
    std::int64_t ms = wall_ms();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::fprintf(stderr, "%s.%03dZ %s\n", stamp, static_cast<int>(ms % 1000), line.c_str());
  }
  bool quiet_;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual void stop() = 0;
};

class Server;

// Holds one counted connection; released when the last owner goes.
class Slot {
 public:
  Slot(Server& s, std::string addr);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  Server& server_;
  std::string addr_;
};

class Server {
 public:
  Server(net::io_context& ioc, const Options& o)
      : ioc_(ioc), opts_(o), log_(o.quiet), hub_(o.limits, wall_ms), acceptor_(ioc), sweep_(ioc), grace_(ioc) {}

  bool start(std::string& error);
  void stop();

  net::io_context& ioc() { return ioc_; }
  const Options& opts() const { return opts_; }
  const Log& log() const { return log_; }
  Hub& hub() { return hub_; }
  void add(Session* s) { sessions_.insert(s); }
  void remove(Session* s) { sessions_.erase(s); }
  bool stopping() const { return stopping_; }

  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> per_address;

 private:
  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  void refuse(tcp::socket socket, const char* why);
  void sweep();
  void wait_for_sessions(int ticks_left);

  net::io_context& ioc_;
  Options opts_;
  Log log_;
  Hub hub_;
  tcp::acceptor acceptor_;
  net::steady_timer sweep_;
  net::steady_timer grace_;
  std::unordered_set<Session*> sessions_;
  bool stopping_ = false;
};

Slot::Slot(Server& s, std::string addr) : server_(s), addr_(std::move(addr)) {
  ++server_.connections;
  ++server_.per_address[addr_];
}

Slot::~Slot() {
  --server_.connections;
  auto it = server_.per_address.find(addr_);
  if (it != server_.per_address.end() && --it->second == 0) server_.per_address.erase(it);
}

// ---------------------------------------------------------------- WebSocket

class WsSession : public Session, public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server& server, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : server_(server), ws_(std::move(socket)), slot_(std::move(slot)) {
    server_.add(this);
  }
  ~WsSession() override { server_.remove(this); }

  void run(http::request<http::string_body> req) {
    req_ = std::move(req);
    const Limits& l = server_.opts().limits;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(l.max_frame);
    // Fragmenting would copy every outgoing message through a per-socket buffer.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velocrin-relay"); }));
    ws_.text(true);
    ws_.async_accept(req_, [self = shared_from_this()](error_code ec) { self->on_accept(ec); });
  }

  void deliver(const FramePtr& frame) override {
    if (done_ || closing_) return;
    const Limits& l = server_.opts().limits;
    queue_.push_back(frame);
    queued_bytes_ += frame->size();
    if (queued_bytes_ > l.queue_bytes || queue_.size() > l.queue_frames) {
      kick("slow reader");
      return;
    }
    if (!writing_) write_next();
  }

  void stop() override {
    if (done_ || closing_) return;
    closing_ = true;
    // Only the message being written is still sent, then a close frame.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    if (!writing_) close_now();
  }

 private:
  void on_accept(error_code ec) {
    if (ec) {
      server_.log().event("handshake failed " + slot_->addr() + ": " + ec.message());
      done_ = true;
      return;
    }
    if (server_.stopping()) {
      closing_ = true;
      close_now();
      return;
    }
    server_.hub().connect(*this);
    server_.log().event("connect #" + std::to_string(hub.id) + " " + slot_->addr() +
                        " online=" + std::to_string(server_.hub().online()));
    read_next();
  }

  void read_next() {
    in_buf_.emplace(in_, server_.opts().limits.max_frame);
    ws_.async_read(*in_buf_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec) return finish(ec);
    if (done_) return;
    if (!ws_.got_text()) {
      if (server_.hub().receive_binary(*this) == Verdict::bad_record) note_bad("binary frame");
    } else {
      // A large message is moved, not copied; a small one gets an exact-fit
      // string so a stored packet does not pin a big read buffer.
      std::shared_ptr<const std::string> frame;
      if (in_.size() > 64 * 1024) frame = std::make_shared<const std::string>(std::move(in_));
      else frame = std::make_shared<const std::string>(in_.data(), in_.size());
      std::string reason;
      Verdict v = server_.hub().receive(*this, std::move(frame), &reason);
      if (v == Verdict::bad_record) note_bad(reason);
    }
    in_buf_.reset();
    in_.clear();
    if (in_.capacity() > 64 * 1024) std::string().swap(in_);
    if (!closing_ && !done_) read_next();
  }

  void note_bad(const std::string& reason) {
    // The first one is logged, the rest only counted: a broken client must
    // not fill the log.
    if (bad_++ == 0) server_.log().error("#" + std::to_string(hub.id) + " dropped a record: " + reason);
  }

  void write_next() {
    writing_ = true;
    const Frame& f = *queue_.front();
    std::array<net::const_buffer, 3> bufs{net::buffer(f.head), net::buffer(f.body.data(), f.body.size()),
                                          net::buffer(f.tail)};
    ws_.async_write(bufs, [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(error_code ec) {
    writing_ = false;
    if (ec) return finish(ec);
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (done_) return;
    if (closing_) {
      queue_.clear();
      queued_bytes_ = 0;
      return close_now();
    }
    if (!queue_.empty()) write_next();
  }

  void close_now() {
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](error_code ec) {
      self->finish(ec ? ec : error_code(websocket::error::closed));
    });
  }

  // A slow reader is closed at once, without the courtesy of a close frame:
  // that frame would wait behind everything it failed to read.
  void kick(const char* why) {
    if (done_) return;
    kick_reason_ = why;
    closing_ = true;
    // The message being written stays alive until its write completes.
    while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
    queued_bytes_ = queue_.empty() ? 0 : queue_.front()->size();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    // Leaving the rooms tells other peers; the hub may be iterating right now.
    net::post(server_.ioc(), [self = shared_from_this()] { self->finish(net::error::operation_aborted); });
  }

  void finish(error_code ec) {
    if (done_) return;
    done_ = true;
    bool was_connected = hub.connected;
    std::uint64_t id = hub.id;
    server_.hub().disconnect(*this);
    if (!was_connected) return;
    std::string why = kick_reason_ ? kick_reason_ : (ec == websocket::error::closed ? "closed" : ec.message());
    std::string line = "close #" + std::to_string(id) + " " + slot_->addr() + " (" + why + ")";
    if (bad_ > 0) line += " dropped=" + std::to_string(bad_);
    line += " online=" + std::to_string(server_.hub().online());
    // A peer that vanishes is ordinary; only the relay's own refusals and
    // surprises are errors.
    const bool ordinary = !ec || ec == websocket::error::closed || ec == net::error::operation_aborted ||
                          ec == net::error::eof || ec == beast::error::timeout || ec == net::error::connection_reset ||
                          ec == net::error::broken_pipe;
    if (kick_reason_ || !ordinary)
      server_.log().error(line);
    else
      server_.log().event(line);
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Server& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::unique_ptr<Slot> slot_;
  std::string in_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> in_buf_;
  http::request<http::string_body> req_;
  std::deque<FramePtr> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t bad_ = 0;
  const char* kick_reason_ = nullptr;
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
};

// --------------------------------------------------------------------- HTTP

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& server, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : server_(server), stream_(std::move(socket)), slot_(std::move(slot)) {
    server_.add(this);
  }
  ~HttpSession() override { server_.remove(this); }

  void run() { read_next(); }

  void stop() override {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec == http::error::end_of_stream) {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) return;
    if (websocket::is_upgrade(parser_->get())) {
      if (server_.stopping()) return;
      stream_.expires_never();
      std::make_shared<WsSession>(server_, stream_.release_socket(), std::move(slot_))->run(parser_->release());
      return;
    }
    respond(parser_->release());
  }

  void respond(http::request<http::string_body> req) {
    auto res = std::make_shared<http::response<http::string_body>>(answer(req));
    // One request per connection: the client polls every few seconds, and an
    // idle kept-alive socket would hold a connection slot for nothing.
    res->keep_alive(false);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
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
      res.body() = target == "/api/stats" ? server_.hub().stats_json() : server_.hub().ledger_json();
    }
    return res;
  }

  Server& server_;
  beast::tcp_stream stream_;
  std::unique_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ------------------------------------------------------------------- Server

bool Server::start(std::string& error) {
  error_code ec;
  auto addr = net::ip::make_address(opts_.listen, ec);
  if (ec) {
    error = "invalid --listen address " + opts_.listen;
    return false;
  }
  tcp::endpoint ep{addr, opts_.port};
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + opts_.listen + ":" + std::to_string(opts_.port) + ": " + ec.message();
    return false;
  }
  log_.event("listening on " + opts_.listen + ":" + std::to_string(acceptor_.local_endpoint().port()));
  accept();
  sweep();
  return true;
}

void Server::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket s) { on_accept(ec, std::move(s)); });
}

void Server::on_accept(error_code ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    log_.error("accept: " + ec.message());
    // Out of descriptors or similar: wait a little instead of spinning.
    auto t = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(100));
    t->async_wait([this, t](error_code) { accept(); });
    return;
  }
  error_code pe;
  auto remote = socket.remote_endpoint(pe);
  std::string addr = pe ? "?" : remote.address().to_string();
  const Limits& l = opts_.limits;
  if (connections >= l.max_connections) {
    refuse(std::move(socket), "connection limit");
  } else if (per_address[addr] >= l.max_per_address) {
    if (per_address[addr] == 0) per_address.erase(addr);
    refuse(std::move(socket), "per-address limit");
  } else {
    // Records are small and latency matters more than segment count.
    error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    auto slot = std::make_unique<Slot>(*this, addr);
    std::make_shared<HttpSession>(*this, std::move(socket), std::move(slot))->run();
  }
  accept();
}

// A refused connection gets a short answer and nothing is read from it.
void Server::refuse(tcp::socket socket, const char* why) {
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
      "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\nbusy\n";
  log_.error(std::string("refused a connection: ") + why);
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  net::async_write(*s, net::buffer(kBusy), [s](error_code, std::size_t) {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  });
}

void Server::sweep() {
  hub_.expire();
  sweep_.expires_after(std::chrono::milliseconds(250));
  sweep_.async_wait([this](error_code ec) {
    if (!ec && !stopping_) sweep();
  });
}

void Server::stop() {
  if (stopping_) return;
  stopping_ = true;
  log_.event("shutting down");
  error_code ignored;
  acceptor_.close(ignored);
  sweep_.cancel();
  std::vector<Session*> all(sessions_.begin(), sessions_.end());
  for (Session* s : all) s->stop();
  wait_for_sessions(100);
}

// Closing handshakes get two seconds; then the loop is stopped regardless.
void Server::wait_for_sessions(int ticks_left) {
  if (sessions_.empty() || ticks_left == 0) {
    ioc_.stop();
    return;
  }
  grace_.expires_after(std::chrono::milliseconds(20));
  grace_.async_wait([this, ticks_left](error_code) { wait_for_sessions(ticks_left - 1); });
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int run_server(const Options& options) {
  raise_descriptor_limit();
  net::io_context ioc{1};
  Server server(ioc, options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "velocrin-relay: %s\n", error.c_str());
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    if (!ec) server.stop();
  });
  ioc.run();
  return 0;
}

}  // namespace velocrin::relay
