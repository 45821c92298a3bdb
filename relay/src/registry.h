// The connection registry: which connections exist, the slots each
// address holds, and the message bytes the connections make the relay hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay_limits.h"

namespace velocrin::relay {

class Session;

// Which connections exist and how many each address holds, in all and
// still in their request or handshake ("pending"). Shared by the acceptor
// and every connection, so a connection still pending in a loop that is
// torn down after the acceptor can still sign off.
struct Registry {
  struct Count {
    std::size_t open = 0;
    std::size_t pending = 0;
  };
  std::mutex mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t connections = 0;
  std::size_t pending = 0;
  std::unordered_map<std::string, Count> per_address;  // by address_key()
  // The pending connections, oldest first: when there are too many, the
  // oldest gives way, so a flood of slow requests can delay a newcomer's
  // handshake but not keep it out.
  std::list<std::weak_ptr<Session>> pending_order;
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
  // Message bytes this connection makes the relay hold, shared ones included.
  virtual std::size_t holding() { return 0; }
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
// back when it goes. Made with the registry locked.
class Slot {
 public:
  Slot(std::shared_ptr<Registry> reg, std::string addr, std::string key)
      : reg_(std::move(reg)), addr_(std::move(addr)), key_(std::move(key)) {
    order_ = reg_->pending_order.emplace(reg_->pending_order.end());
  }
  ~Slot() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    --reg_->connections;
    settle_locked();
    auto it = reg_->per_address.find(key_);
    if (it != reg_->per_address.end() && --it->second.open == 0) reg_->per_address.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const std::string& addr() const { return addr_; }

  // The session that holds the slot now, for a pending one that gives way.
  void bind(std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    if (pending_) *order_ = std::move(s);
  }

  // The handshake is done: the connection no longer counts as pending.
  void settle() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    settle_locked();
  }

 private:
  void settle_locked() {
    if (!pending_) return;
    pending_ = false;
    --reg_->pending;
    reg_->pending_order.erase(order_);
    auto it = reg_->per_address.find(key_);
    if (it != reg_->per_address.end()) --it->second.pending;
  }

  std::shared_ptr<Registry> reg_;
  std::string addr_;
  std::string key_;
  bool pending_ = true;
  std::list<std::weak_ptr<Session>>::iterator order_;
};


// A new connection from `addr`, checked against the connection, per-address
// and pending limits; pending ones are counted per IPv4 address or IPv6 /64.
struct Admission {
  std::unique_ptr<Slot> slot;          // empty when refused
  const char* refusal = nullptr;       // why, when refused
  std::shared_ptr<Session> gives_way;  // the oldest pending connection, to be closed for room
};
Admission admit(const std::shared_ptr<Registry>& reg, std::string addr, const Limits& limits);

}  // namespace velocrin::relay
