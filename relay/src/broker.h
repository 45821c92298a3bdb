// What a connection asks of the relay's shared state: rooms, members, held
// packets, counters and ledger. Two kinds keep it: the hub in this process
// (the default), and Redis, shared by several relay nodes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "hub.h"

namespace velocrin::relay {

class Broker {
 public:
  // The answer's text; empty when the state cannot be reached now.
  using Answer = std::function<void(std::string)>;

  virtual ~Broker() = default;
  // Its own work beside the connections' (links, timers), if any.
  virtual void start() {}
  virtual void stop() {}
  // Each returns the connections open now, as far as this node knows.
  virtual std::size_t connect(Peer& p) = 0;
  virtual std::size_t disconnect(Peer& p) = 0;
  virtual Verdict receive(Peer& p, ClientRecord rec, const Body& frame, std::string* reason) = 0;
  virtual Verdict receive_binary(Peer& p) = 0;
  // /api/stats and /api/ledger; `done` may run before these return.
  virtual void stats(Answer done) = 0;
  virtual void ledger(Answer done) = 0;
  // False while the shared state cannot be reached: no new connections then.
  virtual bool healthy() const = 0;
};

}  // namespace velocrin::relay
