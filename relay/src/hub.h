// The relay's shared state: rooms, their members, the packets each room still
// holds, the ledger and the counters. It knows nothing of sockets: a
// connection is a Peer that can be handed ready-made frames.
//
// Every event loop calls it at once. The rooms are split over shards by
// their id, each behind its own lock, so loops whose records go to different
// rooms do not wait for each other; a room's frames are handed to its
// members under its shard's lock. The held packets (their order across
// rooms, which the bounds in all and the ledger need) are behind one more
// lock, the store's. A loop's packets wait in its own pending list until
// its round is done and go to the store together, under one taking of that
// lock; a join of a room with packets pending anywhere first moves every
// pending list into the store, so what a member was sent live a newcomer
// still gets replayed. The connection's own state (its bucket, its list of
// rooms) is only touched from the connection's own loop.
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

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker.h"
#include "replies.h"
#include "room_engine.h"

namespace velocrin::relay {

// The hub's locks are held for a few microseconds at a time; a waiter spins
// a little before it sleeps, since a sleep and wake-up cost far more here.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

class Hub : private RoomStore {
 public:
  // Enough that 8 loops rarely meet in one, few enough that stats stay cheap.
  static constexpr std::size_t kShards = 64;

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
  // A connection's bucket is only touched on its own loop's thread.
  bool take_control_token(Peer& p) { return take_token(p.state, limits_, now()); }
  // A loop's round of records, in their order, on one reading of the clock;
  // a record of a peer that has gone is skipped.
  void receive(std::vector<Received>& batch);

  // Drops packets older than the retention time.
  void expire();

  // Swaps the payloads the hub has let go of since the last call into
  // `into` (an empty vector), so a caller frees them outside the hub's
  // locks; if nobody takes them, the next single record frees them.
  void take_retired(std::vector<std::shared_ptr<const std::string>>& into);

  std::size_t online() const override { return online_.load(std::memory_order_relaxed); }
  std::size_t chats() const { return chats_.load(std::memory_order_relaxed); }
  Counters counters();
  std::size_t stored_packets();
  std::size_t stored_bytes();
  // Changes whenever a packet is stored or dropped, so the ledger's text
  // can be kept until then.
  std::uint64_t store_version();

  std::string stats_json();
  // The held packets, newest first, each with its room's ledger form;
  // `version` gets the store_version() they are of.
  std::vector<LedgerRow> ledger_rows(std::uint64_t* version = nullptr);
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
    std::uint64_t order;  // its room's count of packets sent when it was sent
  };
  using StoreList = std::list<Stored>;
  // This thread's nodes of dropped packets, kept for the packets it sends
  // next: a node is one allocation a packet otherwise. Nodes are spliced
  // from list to list, so one dropped on any thread may serve on another.
  static StoreList& spare_nodes();
  // Erases `it` from `from`, keeping its node while the thread has few.
  static void recycle(StoreList& from, StoreList::iterator it);

  // Packets sent but not yet in the store; a thread uses the one of its index.
  struct alignas(64) Pending {
    AdaptiveMutex mutex;
    StoreList list;
  };
  static constexpr std::size_t kPendingLists = 16;

  struct alignas(64) Shard {
    AdaptiveMutex mutex;
    std::unordered_map<std::string, std::unique_ptr<Room>> rooms;
    Counters counters;
  };

  // The store under the rules; each is called with the room's shard locked.
  bool is_member(Peer& p, const std::string& room) override;
  std::size_t rooms_of(Peer& p) override { return p.state.rooms.size(); }
  bool memberships_full() override { return false; }  // counted in --memory instead
  void join(Peer& p, JoinRecord& j) override;
  bool packet(Peer& p, PacketRecord& k, const Body& frame, std::int64_t now) override;

  std::int64_t now();
  static std::size_t shard_index(std::string_view room);
  // The shard a record is handled in: its room's, else one by the sender.
  Shard& shard_of(const ClientRecord* rec, const Peer& p);
  Verdict handle(Peer& p, ClientRecord* rec, const Body& frame, std::int64_t now, std::string* reason);

  Pending& own_pending();
  // Moves a pending list into the store, the caller holding its lock, and
  // says whether there was any; `emptied` gets the rooms a drop left
  // without packets.
  bool flush_locked(Pending& p, std::vector<std::string>* emptied);
  // Every thread's pending packets into the store.
  void flush_all();
  // The calling thread's, at the end of its records; then rooms left empty
  // are forgotten.
  void flush_own();

  // With the store locked.
  void expire_locked(std::int64_t now);
  void store_locked(Room& r, StoreList& node);
  void drop_oldest_of_locked(Room& r);
  // With the room's shard locked.
  void maybe_forget(Shard& s, Room& r);
  // With no lock held: rooms a drop left without packets, forgotten if
  // they have no members either.
  void forget_emptied();
  void forget(const std::vector<std::string>& ids);

  const Limits limits_;
  std::mutex clock_mutex_;
  RunningClock clock_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::size_t> online_{0};
  std::atomic<std::size_t> chats_{0};
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Pending[]> pending_;

  AdaptiveMutex store_mutex_;  // guards the members below and every room's held packets
  StoreList store_;            // every held packet, oldest first
  std::size_t stored_bytes_ = 0;
  std::uint64_t store_version_ = 0;
  std::vector<std::shared_ptr<const std::string>> retired_;
  std::vector<std::string> emptied_;  // ids of rooms a drop left without packets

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
  // Before the last `back` items.
  void insert_before_last(std::size_t back, T v) {
    items_.insert(items_.end() - static_cast<std::ptrdiff_t>(back), std::move(v));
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
  std::size_t shard = 0;
  std::unordered_map<Peer*, std::string> members;  // peer -> nick; under the shard's lock
  std::uint64_t sent = 0;  // packets sent to it; under the shard's lock
  // Under the store's lock.
  HeldList<std::list<Hub::Stored>::iterator> held;
  std::size_t held_bytes = 0;
  // Its packets in pending lists: raised under the shard's lock, lowered
  // under the store's once they are stored.
  std::atomic<std::size_t> pending{0};
};

}  // namespace velocrin::relay
