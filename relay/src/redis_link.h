// One connection to Redis, driven by an Asio event loop: hiredis's
// asynchronous API with its read/write hooks mapped onto the loop, AUTH and
// SELECT on every (re)connect, reconnecting with backoff, and a watchdog
// that gives up on a server that stops answering. Everything runs on the
// loop's thread; callers post to it.
//
// A command's callback gets the reply, or nullptr when the connection was
// lost before the reply came (hiredis answers every pending command so).
// Subscribing is RedisSubscriber's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "redis_url.h"

struct redisReply;
struct redisAsyncContext;

namespace velocrin::relay {

// A connection to Redis says something at least this often (a PING when
// idle); one whose server said nothing for the limit is taken for gone, even
// if its socket stays open (a stopped process, a dropped route).
inline constexpr std::chrono::milliseconds kRedisPingEvery{1000};
inline constexpr std::chrono::milliseconds kRedisSilenceLimit{3000};

class RedisLink {
 public:
  using Reply = std::function<void(const redisReply*)>;

  struct Events {
    std::function<void()> up;                    // connected, authenticated, db selected
    std::function<void(const std::string&)> down;  // lost or failed, with the reason
  };

  RedisLink(boost::asio::io_context& ioc, RedisEndpoint endpoint, Events events);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void start();
  void stop();
  bool up() const { return up_; }

  // False (and no callback) when the link is down.
  bool command(const std::vector<std::string_view>& argv, Reply done);

 private:
  struct Io;

  void open();
  void opened();
  void lost(const std::string& why);
  void schedule_reopen();
  void watch();
  static void on_connect(const redisAsyncContext* ac, int status);
  static void on_disconnect(const redisAsyncContext* ac, int status);
  bool send(redisAsyncContext* ac, const std::vector<std::string_view>& argv, Reply done);

  boost::asio::io_context& ioc_;
  RedisEndpoint endpoint_;
  Events events_;
  redisAsyncContext* ac_ = nullptr;
  std::shared_ptr<Io> io_;
  bool up_ = false;
  bool stopped_ = true;
  std::chrono::milliseconds backoff_{100};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  struct Timers;
  std::unique_ptr<Timers> timers_;
  std::chrono::steady_clock::time_point last_answer_;
  bool ping_out_ = false;
};

}  // namespace velocrin::relay
