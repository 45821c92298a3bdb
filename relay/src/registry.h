// The connection registry: which connections exist, the slots each
// address holds, and the message bytes the connections make the relay hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay_limits.h"

namespace velocrin::relay {

class Session;

class Slot;

// Which connections exist and how many each address and each prefix hold,
// in all and still in their request or handshake ("pending"). Shared by the
// acceptor and every connection, so a connection still pending in a loop
// that is torn down after the acceptor can still sign off.
struct Registry {
  struct Count {
    std::size_t open = 0;
    std::size_t pending = 0;
  };
  // An IPv4 /24 or IPv6 /48, the block one network is given: what it holds,
  // and its connections oldest first, all and pending. When the relay is
  // full, the fullest block's longest idle connection gives way; when too
  // many are pending, the oldest pending one of the block with the most.
  // So a flood from a few networks can delay a newcomer from another one
  // but not keep it out.
  struct Block {
    Count count;
    std::list<Slot*> open;
    std::list<Slot*> pending;
  };
  std::mutex mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t connections = 0;
  std::size_t pending = 0;
  std::unordered_map<std::string, Count> per_address;  // by address_key()
  std::unordered_map<std::string, Block> per_prefix;   // by prefix_key()
  // Message bytes the connections hold beside the shared bodies: partly
  // received messages and the per-receiver parts of queued ones.
  std::atomic<std::size_t> held{0};
};

// Every connection, HTTP or WebSocket. Its handlers run on the one thread of
// its own io_context; stop() may be called from any thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}
  virtual ~Session() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    reg_->sessions.erase(this);
  }
  virtual void stop() = 0;
  // The same for a reason of the relay's own: a WebSocket hears 1011.
  virtual void stop_failing() { stop(); }
  // Message bytes this connection makes the relay hold: the message it is
  // receiving, begun at `since_ms` on the steady clock, and the rest (its
  // unsent messages, shared ones included, and an idle read buffer).
  struct Holding {
    std::size_t unfinished = 0;
    std::int64_t since_ms = 0;
    std::size_t rest = 0;
  };
  virtual Holding holding() { return {}; }
  // Closed at once, without a closing handshake: by the memory bound, or
  // a pending connection giving way. Any thread.
  virtual void kick(const char* why) = 0;

 protected:
  void enlist() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    reg_->sessions[this] = weak_from_this();
  }

 private:
  std::shared_ptr<Registry> reg_;
};

// One counted connection (counted in on_accept as open and pending), given
// back when it goes or gives way. Made with the registry locked.
class Slot {
 public:
  Slot(std::shared_ptr<Registry> reg, std::string addr, std::string key, std::string prefix);
  ~Slot() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    leave_locked();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const std::string& addr() const { return addr_; }

  // The session that holds the slot now, for one that gives way.
  void bind(std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    session_ = std::move(s);
  }

  // The handshake is done: the connection no longer counts as pending.
  void settle() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    settle_locked();
  }

  // A record arrived: the connection is in use, not idle.
  void touch() { active_ms_.store(now_ms(), std::memory_order_relaxed); }
  // When it last was (or was accepted), on the steady clock.
  std::int64_t active_ms() const { return active_ms_.load(std::memory_order_relaxed); }
  static std::int64_t now_ms();
  // With the registry locked: the session that holds the slot.
  std::shared_ptr<Session> session_locked() const { return session_.lock(); }

  // With the registry locked: the session, to be closed for room, and from
  // now on the slot no longer counts. Empty for one too new to have a
  // session yet, which cannot go.
  std::shared_ptr<Session> give_way_locked();

 private:
  void settle_locked();
  // Counts the connection out, at its end or when it gives way.
  void leave_locked();

  std::shared_ptr<Registry> reg_;
  std::string addr_;
  std::string key_;
  std::string prefix_;
  std::weak_ptr<Session> session_;
  bool pending_ = true;
  bool left_ = false;
  std::list<Slot*>::iterator in_open_;
  std::list<Slot*>::iterator in_pending_;
  std::atomic<std::int64_t> active_ms_;
};

// A new connection from `addr`, checked against the connection, per-address,
// per-prefix and pending limits.
struct Admission {
  std::unique_ptr<Slot> slot;          // empty when refused
  const char* refusal = nullptr;       // why, when refused
  std::shared_ptr<Session> gives_way;  // a connection to be closed for room
  const char* gave_way = nullptr;      // which one, for the log
};
Admission admit(const std::shared_ptr<Registry>& reg, std::string addr, const Limits& limits);

}  // namespace velocrin::relay
