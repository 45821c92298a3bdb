// Every bound the relay enforces, with the defaults it starts with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velocrin::relay {

inline constexpr std::size_t kMiB = 1024 * 1024;

struct Limits {
  // A 10 MiB file becomes a record of about 28 MB (hex in JSON).
  std::size_t max_frame = 32 * kMiB;
  std::size_t max_rooms = 32;  // per socket; a client holds 3 chats, the lobby and pre-joins
  std::size_t max_connections = 10000;
  std::size_t max_per_address = 256;  // per IPv4 address or IPv6 /64
  std::size_t max_per_prefix = 1024;  // per IPv4 /24 or IPv6 /48
  double rate = 50;    // frames per second per socket, sustained
  double burst = 200;  // frames a socket may send at once
  std::int64_t retention_ms = 5 * 60 * 1000;
  std::size_t room_bytes = 64 * kMiB;
  std::size_t room_packets = 1000;
  std::size_t total_bytes = 512 * kMiB;
  std::size_t total_packets = 20000;
  // Above this much unsent data a socket is closed: a reader that does not
  // read must not make the relay hold memory without end. What the kernel
  // holds unsent for the socket counts too.
  std::size_t queue_bytes = 128 * kMiB;
  std::size_t queue_frames = 8192;
  // The kernel send buffer asked for each socket (the kernel doubles it);
  // 0 leaves it to the kernel, which grows it up to net.ipv4.tcp_wmem's
  // maximum for any reader, one that never reads too.
  std::size_t send_buffer = 256 * 1024;
  // Every message byte held at once: being received, stored, waiting to be
  // sent. Past it the connections that hold the most are closed.
  std::size_t memory = 1024 * kMiB;
  // A message must be whole this long after its first byte arrived.
  std::int64_t message_time_ms = 2 * 60 * 1000;
  // An HTTP request's head, and the WebSocket handshake after it, must be
  // done this long after the connection was accepted.
  std::int64_t request_time_ms = 5 * 1000;
  // Connections not yet past their handshake (or HTTP answer), in all and
  // per address and prefix; 0 for max_pending means a quarter of
  // max_connections.
  std::size_t max_pending = 0;
  std::size_t max_pending_per_address = 16;
  std::size_t max_pending_per_prefix = 64;
  // The lobby relays every packet live to every online user, so its
  // packets are held to an announcement's size (an address is under 8 KiB)
  // and to a few a second per socket.
  std::size_t lobby_payload = 16 * 1024;
  double lobby_rate = 1;
  double lobby_burst = 10;
};

}  // namespace velocrin::relay
