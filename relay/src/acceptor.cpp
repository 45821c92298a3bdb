#include "acceptor.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "http_session.h"
#include "ws_session.h"

namespace velocrin::relay {

bool Acceptor::start(std::string& error) {
  error_code ec;
  auto addr = net::ip::make_address(ctx_.opts().listen, ec);
  if (ec) {
    error = "invalid --listen address " + ctx_.opts().listen;
    return false;
  }
  tcp::endpoint ep{addr, ctx_.opts().port};
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  // Every accepted socket starts with the listener's send buffer, and one
  // set by hand is not grown by the kernel: what a reader that never reads
  // pins in the kernel stays this small.
  const std::size_t asked = ctx_.opts().limits.send_buffer;
  if (!ec && asked > 0) acceptor_.set_option(net::socket_base::send_buffer_size(static_cast<int>(asked)), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + ctx_.opts().listen + ":" + std::to_string(ctx_.opts().port) + ": " + ec.message();
    return false;
  }
  // The kernel doubles what is asked, within net.core.wmem_max. (Asio's
  // own getter halves it back, hence the plain call.)
  std::string buffer = "send buffers grown by the kernel";
  int got = 0;
  socklen_t len = sizeof got;
  if (asked > 0 && getsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_SNDBUF, &got, &len) == 0)
    buffer = "send buffer " + std::to_string(got / 1024) + " KiB a socket";
  ctx_.log().event("listening on " + ctx_.opts().listen + ":" + std::to_string(acceptor_.local_endpoint().port()) + ", " +
                   buffer);
  accept();
  sweep();
  return true;
}

// Each connection goes to the next io_context in turn, and stays there.
void Acceptor::accept() {
  net::io_context& target = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_.async_accept(target, [this](error_code ec, tcp::socket s) { on_accept(ec, std::move(s)); });
}

void Acceptor::on_accept(error_code ec, tcp::socket socket) {
  if (ctx_.stopping()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    ctx_.log().error("accept: " + ec.message());
    // Out of descriptors or similar: wait a little instead of spinning.
    auto t = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(100));
    t->async_wait([this, t](error_code) { accept(); });
    return;
  }
  error_code pe;
  auto remote = socket.remote_endpoint(pe);
  std::string addr = pe ? "?" : remote.address().to_string();
  Admission in = admit(ctx_.registry(), std::move(addr), ctx_.opts().limits);
  if (in.gives_way) {
    in.gives_way->kick("gave way to a newcomer");
    in.gives_way.reset();
    ctx_.log().refused(in.gave_way, wall_ms());
  }
  if (in.refusal) {
    refuse(std::move(socket), in.refusal);
  } else {
    // Records are small and latency matters more than segment count.
    error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    start_http(ctx_, std::move(socket), std::move(in.slot));
  }
  accept();
}

// A refused connection gets a short answer and nothing is read from it.
void Acceptor::refuse(tcp::socket socket, const char* why) {
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
      "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\nbusy\n";
  ctx_.log().refused(why, wall_ms());
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  net::async_write(*s, net::buffer(kBusy), [s](error_code, std::size_t) {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  });
}

void Acceptor::sweep() {
  ctx_.broker().sweep();
  for (auto& ioc : iocs_) net::post(*ioc, tick_websockets);
  ctx_.log().flush_repeats(wall_ms());
  trim_if_fallen();
  sweep_.expires_after(std::chrono::milliseconds(250));
  sweep_.async_wait([this](error_code ec) {
    if (!ec && !ctx_.stopping()) sweep();
  });
}

// The allocator keeps freed memory for reuse; after a crowd has left or
// large messages are gone, it is handed back to the system.
void Acceptor::trim_if_fallen() {
  constexpr std::size_t kFallenBytes = 32 * kMiB;
  constexpr std::size_t kFallenConnections = 256;
  const std::size_t bytes = ctx_.held();
  std::size_t conns;
  {
    std::lock_guard<std::mutex> lock(ctx_.registry()->mutex);
    conns = ctx_.registry()->connections;
  }
  peak_held_ = std::max(peak_held_, bytes);
  peak_connections_ = std::max(peak_connections_, conns);
  if (peak_held_ - bytes < kFallenBytes && peak_connections_ - conns < kFallenConnections) return;
  malloc_trim(0);
  peak_held_ = bytes;
  peak_connections_ = conns;
}

void Acceptor::stop() {
  if (!ctx_.begin_stopping()) return;
  ctx_.log().event("shutting down");
  error_code ignored;
  acceptor_.close(ignored);
  sweep_.cancel();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(ctx_.registry()->mutex);
    for (auto& [_, weak] : ctx_.registry()->sessions)
      if (auto s = weak.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->stop();
  all.clear();
  wait_for_sessions(100);
}

// Closing handshakes get two seconds; then the loops are stopped regardless.
void Acceptor::wait_for_sessions(int ticks_left) {
  bool none;
  {
    std::lock_guard<std::mutex> lock(ctx_.registry()->mutex);
    none = ctx_.registry()->sessions.empty();
  }
  if (none || ticks_left == 0) {
    for (auto& ioc : iocs_) ioc->stop();
    return;
  }
  grace_.expires_after(std::chrono::milliseconds(20));
  grace_.async_wait([this, ticks_left](error_code) { wait_for_sessions(ticks_left - 1); });
}

}  // namespace velocrin::relay
