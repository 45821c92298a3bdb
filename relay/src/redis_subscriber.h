// One subscriber connection to Redis, spoken by our own code: an Asio socket
// (TCP or a unix path), commands written as RESP, replies parsed by
// hiredis's reader. It subscribes with SUBSCRIBE or, on a sharded Redis,
// with SSUBSCRIBE (one command per slot, as the server requires), and
// subscribes again to every channel asked for on each start().
//
// It never reconnects by itself: `down` says the connection is gone (once
// per connection), and the owner calls start() again when it likes, perhaps
// on another server. On a sharded Redis a channel may leave by the server's
// doing: its slot moved away (an unasked sunsubscribe), or an SSUBSCRIBE was
// answered MOVED. Either is reported and the channel is dropped from the
// set asked for, so that the owner can subscribe where the slot lives now.
//
// A reply larger than `max_reply` bytes, one the protocol does not allow
// here, or a server that stops answering PING for a few seconds is a fault:
// the connection is closed and `down` says why.
//
// Everything runs on the loop's thread; callers post to it. Events may stop
// or destroy the subscriber.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "redis_slots.h"
#include "redis_url.h"

struct redisReply;

namespace velocrin::relay {

class RedisSubscriber {
 public:
  enum class Mode { plain, sharded };

  struct Events {
    // Connected, and every channel asked for is confirmed; again after a
    // channel asked for later is.
    std::function<void()> up;
    // The payload lives as long as the call.
    std::function<void(std::string_view channel, std::string_view payload)> message;
    std::function<void(const std::string& why)> down;
    // Sharded only: the server ended the channel's subscription (its slot
    // moved), or refused it with MOVED (`to` is the master it named).
    std::function<void(const std::string& channel)> dropped;
    std::function<void(const std::string& channel, const Redirect& to)> moved;
  };

  RedisSubscriber(boost::asio::io_context& ioc, RedisEndpoint endpoint, Mode mode, std::size_t max_reply,
                  Events events);
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  // Connects unless connected or connecting.
  void start();
  // Closes without a `down`.
  void stop();
  bool up() const { return up_; }
  // Connecting or connected: start() does nothing then.
  bool connected() const { return conn_ != nullptr; }

  // Asked now when connected, else on the next start().
  void subscribe(const std::vector<std::string>& channels);
  void unsubscribe(const std::vector<std::string>& channels);
  // Every channel asked for and not dropped.
  std::vector<std::string> channels() const;

 private:
  struct Conn;
  // A command sent and the replies it still owes, in the server's order.
  struct Sent {
    enum class Kind { auth, subscribe, unsubscribe, ping } kind;
    std::vector<std::string> channels;
    std::size_t answered = 0;
  };

  void connect(const std::shared_ptr<Conn>& c);
  void opened(const std::shared_ptr<Conn>& c);
  void read(const std::shared_ptr<Conn>& c);
  void on_reply(const std::shared_ptr<Conn>& c, const redisReply& r);
  void on_push(const std::shared_ptr<Conn>& c, const redisReply& r);
  void on_error(const std::shared_ptr<Conn>& c, std::string_view text);
  bool confirm(Sent::Kind kind, std::string_view channel);
  void check_up(const std::shared_ptr<Conn>& c);
  void lost(const std::string& why);
  // Grouped by slot when sharded: one SSUBSCRIBE may name one slot only.
  void send(Sent::Kind kind, const std::vector<std::string>& channels);
  void write(const std::shared_ptr<Conn>& c);
  void watch(const std::shared_ptr<Conn>& c);

  boost::asio::io_context& ioc_;
  RedisEndpoint endpoint_;
  Mode mode_;
  std::size_t max_reply_;
  Events events_;
  std::shared_ptr<Conn> conn_;
  std::deque<Sent> sent_;
  // Asked for -> confirmed on this connection.
  std::map<std::string, bool, std::less<>> channels_;
  bool up_ = false;
  bool ping_out_ = false;
  std::chrono::steady_clock::time_point last_heard_;
};

}  // namespace velocrin::relay
