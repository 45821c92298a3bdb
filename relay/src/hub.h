// The relay's shared state: rooms, their members, the packets each room still
// holds, the ledger and the counters. It knows nothing of sockets: a
// connection is a Peer that can be handed ready-made frames. A Hub is not
// thread-safe: the server's event loops call it under one lock, and it
// hands frames to peers from whichever loop holds that lock.
//
// Meanings the clients see:
// - "peers": sockets in the room now, the receiver included.
// - "online": WebSocket connections open now.
// - "chats": conversation rooms (the lobby not counted) that have a member or
//   still hold a packet.
// - "messages": conversation packets accepted since start (lobby traffic not
//   counted).
// - A sender never gets its own packet back, live or replayed.
// - The lobby "__presence__" is never stored: announcements repeat every few
//   seconds and a stale one would only mislead. Nor is it told of joins and
//   leaves: with every online user in it, each would be a frame to everyone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bodies.h"
#include "protocol.h"
#include "relay_limits.h"

namespace velocrin::relay {

// One outgoing WebSocket message: a small head and tail around a body that
// may be shared by every receiver (a 28 MB file packet is never copied per
// receiver).
struct Frame {
  std::string head;
  std::shared_ptr<const std::string> owner;  // keeps `body` alive
  std::string_view body;
  std::string tail;
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};
using FramePtr = std::shared_ptr<const Frame>;

struct Room;

// What the hub keeps per connection; it lives inside the Peer.
struct PeerState {
  std::uint64_t id = 0;
  bool connected = false;
  std::vector<Room*> rooms;  // at most limits.max_rooms
  double tokens = 0;
  std::int64_t refilled_ms = 0;
  bool told_limited = false;
  double lobby_tokens = 0;
  std::int64_t lobby_refilled_ms = 0;  // 0: the lobby bucket is still full
};

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues a frame for sending. Must not call back into the hub.
  virtual void deliver(const FramePtr& frame) = 0;
  PeerState hub;
};

// Takes one record's token from the connection's bucket, refilled at
// limits.rate up to limits.burst since the last take; false when empty.
bool take_token(PeerState& s, const Limits& limits, std::int64_t now);

enum class Verdict { accepted, bad_record, rate_limited, too_many_rooms, not_joined, too_large };
const char* verdict_code(Verdict v);

// Whether a packet to the lobby may go out to every member: within
// limits.lobby_payload and the socket's own lobby bucket (lobby_rate up to
// lobby_burst), which it takes from.
Verdict admit_lobby_packet(PeerState& s, std::size_t payload_bytes, const Limits& limits, std::int64_t now);

// One row of the public ledger: plain values, copied out under the lock so
// the text is built outside it.
struct LedgerRow {
  std::array<char, kLedgerTagChars> tag;  // ledger_tag() of the room
  std::uint64_t seq;
  std::size_t bytes;
  std::int64_t at_ms;
};

// {"ok":true,"entries":[...]}, one entry per row in the given order.
std::string ledger_json(const std::vector<LedgerRow>& rows);

struct Counters {
  std::uint64_t messages = 0;  // conversation packets accepted
  std::uint64_t dropped = 0;   // bad records and binary frames
  std::uint64_t limited = 0;   // frames refused by the rate or room limits
};

class Hub {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch

  Hub(const Limits& limits, Clock now_ms);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void connect(Peer& p);
  // Leaves every room (each hears "peer_left"). Safe to call twice.
  void disconnect(Peer& p);

  // One text frame from a peer. `reason` gets the parse failure, if any.
  Verdict receive(Peer& p, std::shared_ptr<const std::string> frame, std::string* reason = nullptr);
  // The same for a record parsed beforehand (outside any lock); its views
  // point into `frame`.
  Verdict receive(Peer& p, ClientRecord rec, const std::shared_ptr<const std::string>& frame,
                  std::string* reason = nullptr);
  Verdict receive_binary(Peer& p);

  // Drops packets older than the retention time.
  void expire();

  // Swaps the payloads the hub has let go of since the last call into
  // `into` (an empty vector). A caller that holds a lock around the hub
  // frees them after unlocking, so its time under the lock is not spent in
  // the allocator; if nobody takes them, the next record frees them.
  void take_retired(std::vector<std::shared_ptr<const std::string>>& into) { into.swap(retired_); }

  std::size_t online() const { return online_; }
  std::size_t chats() const;
  const Counters& counters() const { return counters_; }
  std::size_t stored_packets() const { return store_.size(); }
  // Changes whenever a packet is stored or dropped, so the ledger's text
  // can be kept until then.
  std::uint64_t store_version() const { return store_version_; }
  std::size_t stored_bytes() const { return stored_bytes_; }

  std::string stats_json();
  // The held packets, newest first, each with its room's ledger form.
  std::vector<LedgerRow> ledger_rows();
  std::string ledger_json() { return relay::ledger_json(ledger_rows()); }

 private:
  struct Stored {
    Room* room;
    std::shared_ptr<const std::string> owner;
    std::string_view payload;
    bool payload_empty;
    std::uint64_t seq;
    std::int64_t at_ms;
    std::uint64_t sender;
  };
  using StoreList = std::list<Stored>;

  std::int64_t now();
  void expire(std::int64_t now);
  Verdict join(Peer& p, std::string room, std::string nick);
  Verdict packet(Peer& p, const std::string& room, std::uint64_t seq, std::string_view payload,
                 bool payload_empty, const std::shared_ptr<const std::string>& owner, std::int64_t now);
  void store(Room& r, Stored&& s);
  void drop_oldest_of(Room& r);
  void drop_oldest();
  void maybe_forget(Room& r);
  void send_error(Peer& p, Verdict v);
  FramePtr small(std::string text) const;
  std::string online_tail() const;

  Limits limits_;
  Clock now_;
  std::int64_t started_ms_;
  std::int64_t last_wall_ms_;
  std::int64_t stepped_back_ms_ = 0;
  std::uint64_t next_id_ = 1;
  std::size_t online_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Room>> rooms_;
  StoreList store_;  // every held packet, oldest first
  std::size_t stored_bytes_ = 0;
  std::uint64_t store_version_ = 0;
  Counters counters_;
  std::vector<std::shared_ptr<const std::string>> retired_;

  friend struct Room;
};

struct Room {
  std::string id;
  std::string id_json;  // id as a JSON string token, built once
  std::array<char, kLedgerTagChars> tag;  // ledger_tag(id), computed once
  bool lobby = false;
  std::unordered_map<Peer*, std::string> members;  // peer -> nick
  std::deque<std::list<Hub::Stored>::iterator> held;  // oldest first
  std::size_t held_bytes = 0;
};

}  // namespace velocrin::relay
