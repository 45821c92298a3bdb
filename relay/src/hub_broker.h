// The rooms in this process: the hub behind its one lock. Its work per
// record is a few microseconds, while the sending (the costly part) happens
// on each connection's own thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "hub.h"

namespace velocrin::relay {

// The hub's lock is held for a few microseconds at a time; a waiter spins a
// little before it sleeps, since a sleep and wake-up cost far more here.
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

class HubBroker : public Broker {
 public:
  HubBroker(const Limits& limits, RunningClock::Source now_ms);

  void connect(Peer& p, std::function<void(std::size_t)> counted) override;
  std::size_t disconnect(Peer& p) override;
  // One lock for the whole round.
  void receive(std::vector<Received>& batch) override;
  void sweep() override;
  void stats(Answer done) override;
  void ledger(Answer done) override;
  bool healthy() const override { return true; }

  // Runs f with the hub locked. Wake-ups of other loops that f asked for
  // are sent after the unlock: each may be a system call, and the hub lock
  // is what every loop waits on. Payloads the hub dropped are freed after
  // it too.
  template <class F>
  auto with_hub(F&& f) {
    Locked held(*this);
    return f(hub_);
  }
  // Runs `post` after the hub is unlocked, or now outside it.
  static void after_unlock(std::function<void()> post);

 private:
  // The hub's lock for one with_hub(): what it defers runs at its end.
  class Locked {
   public:
    explicit Locked(HubBroker& b);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    HubBroker& b_;
  };

  AdaptiveMutex mutex_;
  Hub hub_;
  // The ledger's text, rebuilt outside the lock only when the store has
  // changed since the last one: pollers share one text.
  std::mutex ledger_mutex_;  // guards the two below, never held while building
  std::shared_ptr<const std::string> ledger_text_;
  std::uint64_t ledger_version_ = 0;
};

}  // namespace velocrin::relay
