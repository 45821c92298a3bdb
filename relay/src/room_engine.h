// The rules every room store follows, written once: the vocabulary of peers,
// frames and verdicts, a clock that runs on across steps of the wall clock,
// and what a record goes through before a store sees it (the rate limit, the
// room limit, a packet only to a joined room, the accounting of verdicts
// and the error replies). The in-process hub and the Redis broker are the
// two stores under it; the replies both send are in replies.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bodies.h"
#include "protocol.h"
#include "relay_limits.h"

namespace velocrin::relay {

// One outgoing WebSocket message: a small head and tail around a body that
// may be shared by every receiver (a 28 MB file packet is never copied per
// receiver). The head and tail live inside the frame, so a packet's frame is
// one allocation; only a longer text (a handshake's answer, a long nick)
// takes a second one.
class Frame {
 public:
  // A packet's head (its room id at most 128 bytes) and tail fit.
  static constexpr std::size_t kInline = 240;
  using Pieces = std::initializer_list<std::string_view>;

  // The head and the tail, each the pieces given in their order.
  Frame(Pieces head, Body owner, std::string_view body, Pieces tail);
  // A message of one text.
  explicit Frame(std::string text);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::string_view head() const { return {text(), head_size_}; }
  std::string_view body() const { return body_; }
  const Body& owner() const { return owner_; }
  std::string_view tail() const { return {text() + head_size_, tail_size_}; }
  std::size_t size() const { return head_size_ + body_.size() + tail_size_; }
  // The whole message.
  std::string str() const;

 private:
  const char* text() const { return spilled_.empty() ? inline_.data() : spilled_.data(); }

  std::array<char, kInline> inline_;
  std::string spilled_;  // the head and tail when they do not fit inline_
  std::size_t head_size_ = 0;
  std::size_t tail_size_ = 0;
  Body owner_;  // keeps `body_` alive
  std::string_view body_;
};
using FramePtr = std::shared_ptr<const Frame>;

struct Room;

// What a store keeps per connection; it lives inside the Peer.
struct PeerState {
  std::uint64_t id = 0;
  bool connected = false;
  std::vector<Room*> rooms;  // the hub's, at most limits.max_rooms
  double tokens = 0;
  std::int64_t refilled_ms = 0;
  bool told_limited = false;
  double lobby_tokens = 0;
  std::int64_t lobby_refilled_ms = 0;
};

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues a frame for sending. Must not call back into the store.
  virtual void deliver(const FramePtr& frame) = 0;
  PeerState state;
};

enum class Verdict { accepted, bad_record, rate_limited, too_many_rooms, not_joined, too_large };
const char* verdict_code(Verdict v);

struct Counters {
  std::uint64_t messages = 0;  // conversation packets accepted
  std::uint64_t dropped = 0;   // bad records, binary frames, packets the store refused
  std::uint64_t limited = 0;   // frames refused by the rate or room limits
};

// One row of the public ledger: plain values, copied out under a lock so
// the text is built outside it.
struct LedgerRow {
  std::array<char, kLedgerTagChars> tag;  // ledger_tag() of the room
  std::uint64_t seq;
  std::size_t bytes;
  std::int64_t at_ms;
};

// Milliseconds since the epoch that never go back: the wall clock may be
// stepped back, and this time runs on from where it was, so a step neither
// lengthens a packet's retention nor stops a socket's refill. Not
// thread-safe; each store calls it under its own lock.
class RunningClock {
 public:
  using Source = std::function<std::int64_t()>;
  explicit RunningClock(Source wall);
  std::int64_t now();
  // A time of now() as the wall clock tells it, for what is shown.
  std::int64_t wall_of(std::int64_t t) const { return t - stepped_back_ms_; }
  std::int64_t started() const { return started_ms_; }

 private:
  Source wall_;
  std::int64_t started_ms_;
  std::int64_t last_wall_ms_;
  std::int64_t stepped_back_ms_ = 0;
};

// Takes one record's token from the connection's bucket, refilled at
// limits.rate up to limits.burst since the last take; false when empty.
bool take_token(PeerState& s, const Limits& limits, std::int64_t now);
// Whether a packet to the lobby may go out to every member: within
// limits.lobby_payload and the socket's own lobby bucket (lobby_rate up to
// lobby_burst), which it takes from.
Verdict admit_lobby_packet(PeerState& s, std::size_t payload_bytes, const Limits& limits, std::int64_t now);

// A join replays at most the newest this many packets of its room.
inline constexpr std::size_t kMostReplayed = 1000;
// A replay costs its socket one more token per this many packets, taken
// when the store knows what it replays (the bucket may go below zero): a
// join of a full room is work for the store that one token does not pay.
inline constexpr double kReplayedPerToken = 100;
void charge_replay(PeerState& s, std::size_t replayed);
// A connection's state as it starts: connected, its bucket full.
void start_peer(PeerState& s, std::uint64_t id, const Limits& limits, std::int64_t now);

// What the rules ask of a store.
class RoomStore {
 public:
  // Whether p is in the room now.
  virtual bool is_member(Peer& p, const std::string& room) = 0;
  virtual std::size_t rooms_of(Peer& p) = 0;
  // Whether the store holds as many memberships as it may in all: a join of
  // a new room is then refused like one beyond the socket's own limit.
  virtual bool memberships_full() = 0;
  // A join the rules let through.
  virtual void join(Peer& p, JoinRecord& j) = 0;
  // A packet; false when p is not in its room.
  virtual bool packet(Peer& p, PacketRecord& k, const Body& frame, std::int64_t now) = 0;
  // Connections open now, for the replies.
  virtual std::size_t online() const = 0;

 protected:
  ~RoomStore() = default;
};

// One text frame's record through the rules and, if they let it, the store.
// `reason` gets the parse failure, if any.
Verdict handle_record(RoomStore& store, const Limits& limits, Counters& counts, Peer& p, ClientRecord& rec,
                      const Body& frame, std::int64_t now, std::string* reason);
// A binary frame: never a record, but it spends a token like one.
Verdict handle_binary(RoomStore& store, const Limits& limits, Counters& counts, Peer& p, std::int64_t now);

}  // namespace velocrin::relay
