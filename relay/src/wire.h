// The write layer of a WebSocket connection: one writer owns the socket's
// sending side, Beast's own frames join its queue, and relayed records are
// framed here, a few header bytes before a shared body.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "net.h"

namespace velocrin::relay {

// What a connection's WebSocket writes through: one writer per connection
// owns the socket's sending side, so frames queued from many places leave
// in order and in as few system calls as possible.
class RawWriter {
 public:
  virtual ~RawWriter() = default;
  // Queues bytes that are already a whole WebSocket frame (or the handshake
  // answer); they go out after everything queued before them.
  virtual void send_raw(std::string bytes) = 0;
  // Runs `then` on the connection's thread once the queue is empty.
  virtual void after_drain(std::function<void()> then) = 0;
  // The socket is about to be closed: other threads write to it no more.
  virtual void seal() = 0;
};

// The stream Beast's WebSocket runs on. Reads go straight to the socket;
// Beast's own writes (the handshake answer, pong, keep-alive ping, close)
// are small, so they are copied into the connection's queue and reported
// done at once. Relayed messages never pass through Beast: the connection
// frames them itself and writes many in one system call. To Beast this is
// the lowest layer, so a socket it closes (on a timeout) is sealed first.
class WireLayer {
 public:
  using executor_type = tcp::socket::executor_type;

  WireLayer(tcp::socket&& socket, RawWriter& writer) : socket_(std::move(socket)), writer_(writer) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  RawWriter& writer() { return writer_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          std::string bytes(net::buffer_size(b), '\0');
          net::buffer_copy(net::buffer(bytes), b);
          const std::size_t n = bytes.size();
          writer_.send_raw(std::move(bytes));
          net::post(socket_.get_executor(), beast::bind_front_handler(std::move(h), error_code{}, n));
        },
        handler, buffers);
  }

 private:
  tcp::socket socket_;
  RawWriter& writer_;
};

// Beast tears a WebSocket down after its close frame is written; here that
// frame may still be queued, so the socket is shut only once it has left.
template <class Handler>
void async_teardown(beast::role_type role, WireLayer& layer, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  layer.writer().after_drain([&layer, role, h] { websocket::async_teardown(role, layer.socket(), std::move(*h)); });
}

// How Beast closes the stream when a timeout ends it.
inline void beast_close_socket(WireLayer& layer) {
  layer.writer().seal();
  error_code ignored;
  layer.socket().close(ignored);
}

// The unmasked header of a server's text frame carrying `size` bytes, and
// its length alone.
std::size_t text_frame_header(std::size_t size, std::array<unsigned char, 10>& out);
inline std::size_t frame_header_size(std::size_t size) { return size < 126 ? 2 : size <= 0xFFFF ? 4 : 10; }

}  // namespace velocrin::relay
