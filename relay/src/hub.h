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

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "replies.h"
#include "room_engine.h"

namespace velocrin::relay {

class Hub : private RoomStore {
 public:
  Hub(const Limits& limits, RunningClock::Source now_ms);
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

  std::size_t online() const override { return online_; }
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
  std::string ledger_json() { return replies::ledger_json(ledger_rows()); }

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

  // The store under the rules.
  bool is_member(Peer& p, const std::string& room) override;
  std::size_t rooms_of(Peer& p) override { return p.hub.rooms.size(); }
  void join(Peer& p, JoinRecord& j) override;
  bool packet(Peer& p, PacketRecord& k, const Body& frame, std::int64_t now) override;

  void expire(std::int64_t now);
  void store(Room& r, Stored&& s);
  void drop_oldest_of(Room& r);
  void drop_oldest();
  void maybe_forget(Room& r);

  Limits limits_;
  RunningClock clock_;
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

// A room's held packets, oldest first. Empty it holds no memory: a deque
// takes over half a kilobyte even then, and most rooms hold nothing.
template <class T>
class HeldList {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  const T& front() const { return items_[head_]; }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    if (++head_ == items_.size()) {
      std::vector<T>().swap(items_);
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

struct Room {
  std::string id;
  std::string id_json;  // id as a JSON string token, built once
  std::array<char, kLedgerTagChars> tag;  // ledger_tag(id), computed once
  bool lobby = false;
  std::unordered_map<Peer*, std::string> members;  // peer -> nick
  HeldList<std::list<Hub::Stored>::iterator> held;
  std::size_t held_bytes = 0;
};

}  // namespace velocrin::relay
