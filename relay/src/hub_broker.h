// The rooms in this process: the hub, whose locks are its own. Its work per
// record is a few microseconds, while the sending (the costly part) happens
// on each connection's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "hub.h"

namespace velocrin::relay {

class HubBroker : public Broker {
 public:
  HubBroker(const Limits& limits, RunningClock::Source now_ms);

  void connect(Peer& p, std::function<void(std::size_t)> counted) override;
  std::size_t disconnect(Peer& p) override;
  void receive(std::vector<Received>& batch) override;
  bool take_control_token(Peer& p) override;
  void sweep() override;
  void stats(Answer done) override;
  void ledger(Answer done) override;
  bool healthy() const override { return true; }

  // Runs f on the hub. Wake-ups of other loops that f asked for are sent
  // after it returns: each may be a system call, and other loops may wait
  // on the hub's locks meanwhile. Payloads the hub dropped are freed after
  // it too.
  template <class F>
  auto with_hub(F&& f) {
    InHub scope(*this);
    return f(hub_);
  }
  // Runs `post` after the current with_hub(), or now outside one.
  static void after_unlock(std::function<void()> post);

 private:
  // One with_hub(): what it defers runs at its end.
  class InHub {
   public:
    explicit InHub(HubBroker& b);
    ~InHub();
    InHub(const InHub&) = delete;
    InHub& operator=(const InHub&) = delete;

   private:
    HubBroker& b_;
  };

  Hub hub_;
  // The ledger's text, rebuilt outside the hub only when the store has
  // changed since the last one: pollers share one text.
  std::mutex ledger_mutex_;  // guards the two below, never held while building
  std::shared_ptr<const std::string> ledger_text_;
  std::uint64_t ledger_version_ = 0;
};

}  // namespace velocrin::relay
