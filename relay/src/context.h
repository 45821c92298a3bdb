// What every connection reaches of the relay: the flags, the log, the hub
// behind its one lock, the connection registry, the memory bound, and
// whether the relay is stopping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "hub.h"
#include "log.h"
#include "net.h"
#include "options.h"
#include "registry.h"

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

// The hub is shared by every event loop, behind one mutex: its work per
// record is a few microseconds, while the sending (the costly part)
// happens on each connection's own thread.
class Context {
 public:
  // `home` is the loop that runs the memory bound's closing.
  Context(const Options& o, net::io_context& home);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Where the rooms live: this process's hub, or Redis with --redis.
  Broker& broker() { return *broker_; }
  // Starts and stops the broker's own work (the Redis links).
  void start();
  void stop();

  const Options& opts() const { return opts_; }
  Log& log() { return log_; }
  bool stopping() const { return stopping_.load(); }
  // True for the caller that made the relay stop.
  bool begin_stopping() { return !stopping_.exchange(true); }
  const std::shared_ptr<Registry>& registry() const { return reg_; }
  // A refusal logged from any loop: the log counts them on the home loop.
  void refused(const char* why) {
    net::post(home_, [this, why] { log_.refused(why, wall_ms()); });
  }

  // Runs f with the hub locked. Wake-ups of other loops that f asked for
  // are sent after the unlock: each may be a system call, and the hub lock
  // is what every loop waits on. Payloads the hub dropped are freed after
  // it too.
  template <class F>
  auto with_hub(F&& f) {
    HubLock held(*this);
    return f(hub_);
  }
  // Runs `post` after the hub is unlocked, or now outside it.
  static void after_hub(std::function<void()> post);

  // The ledger's text, rebuilt outside the hub's lock only when the store
  // has changed since the last one: pollers share one text.
  std::shared_ptr<const std::string> ledger();

  // Message bytes held now: shared bodies once, plus what connections hold
  // beside them.
  std::size_t held() const { return bodies_bytes() + reg_->held.load(std::memory_order_relaxed); }
  // Called whenever a connection holds more: past the memory bound, the
  // home loop closes the connections that hold the most.
  void check_memory() {
    if (held() <= opts_.limits.memory || shedding_.exchange(true)) return;
    net::post(home_, [this] { shed(); });
  }
  // The same, closing them on the calling thread, which must hold no
  // connection's lock: a reader over the bound stops the excess before it
  // reads more, however many loops read at once.
  void shed_if_over() {
    if (held() <= opts_.limits.memory || shedding_.exchange(true)) return;
    shed();
  }

 private:
  // The hub's lock for one with_hub(): what it defers runs at its end.
  class HubLock {
   public:
    explicit HubLock(Context& ctx);
    ~HubLock();
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

   private:
    Context& ctx_;
  };

  void shed();

  Options opts_;
  Log log_;
  AdaptiveMutex hub_mutex_;
  Hub hub_;
  net::io_context& home_;
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
  std::atomic<bool> stopping_{false};
  std::atomic<bool> shedding_{false};
  std::unique_ptr<Broker> broker_;
  std::mutex ledger_mutex_;  // guards the two below, never held while building
  std::shared_ptr<const std::string> ledger_text_;
  std::uint64_t ledger_version_ = 0;
};

}  // namespace velocrin::relay
