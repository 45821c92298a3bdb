// What a connection asks of the relay's shared state: rooms, members, held
// packets, counters and ledger. Two kinds keep it: the hub in this process
// (the default), and Redis, shared by several relay nodes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "room_engine.h"

namespace velocrin::relay {

// A record a loop read whole: a text frame with its parse, or a binary frame
// (no frame). The broker fills in its verdict, and why it was bad.
struct Received {
  std::shared_ptr<Peer> from;  // kept alive until handled
  ClientRecord rec;
  Body frame;
  Verdict verdict = Verdict::accepted;
  std::string reason;
};

class Broker {
 public:
  // The answer's text; empty when the state cannot be reached now.
  using Answer = std::function<void(std::string)>;

  virtual ~Broker() = default;
  // Its own work beside the connections' (links, timers), if any.
  virtual void start() {}
  virtual void stop() {}
  // `counted` gets the connections open now once this one is among them in
  // every count; it may run on another thread, or before connect returns.
  virtual void connect(Peer& p, std::function<void(std::size_t online)> counted) = 0;
  // The connections open now, as far as this node knows.
  virtual std::size_t disconnect(Peer& p) = 0;
  // The records one loop read in one round, in their order; a record of a
  // connection that has gone since is skipped.
  virtual void receive(std::vector<Received>& batch) = 0;
  // A control frame (a ping) spends a token of the connection's bucket, on
  // the store's clock; false when the bucket is empty.
  virtual bool take_control_token(Peer& p) = 0;
  // Drops what has outlived the retention, where that is this node's work.
  virtual void sweep() {}
  // /api/stats and /api/ledger; `done` may run before these return.
  virtual void stats(Answer done) = 0;
  virtual void ledger(Answer done) = 0;
  // False while the shared state cannot be reached: no new connections then.
  virtual bool healthy() const = 0;
};

}  // namespace velocrin::relay
