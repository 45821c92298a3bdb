// What every connection reaches of the relay: the flags, the log, the
// connection registry, the memory bound, where the rooms live (the broker),
// and whether the relay is stopping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "log.h"
#include "net.h"
#include "options.h"
#include "registry.h"

namespace velocrin::relay {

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

  // Runs `post` once the in-process hub's call is done, or now outside
  // one: a wake-up of another loop is not sent while a room's lock is held,
  // where other loops wait. With the Redis broker `post` runs at once,
  // under its lock: a delivery from its own thread that starts a write
  // already posts it to the socket's loop under that lock, and a post
  // neither runs its handler inline nor takes a lock of ours, so a kicked
  // socket's post adds no deadlock and no kind of wait not there already.
  static void after_hub(std::function<void()> post);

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
  void shed();

  Options opts_;
  Log log_;
  net::io_context& home_;
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
  std::atomic<bool> stopping_{false};
  std::atomic<bool> shedding_{false};
  std::unique_ptr<Broker> broker_;
};

}  // namespace velocrin::relay
