// A sharded Redis behind one face: the slot map read from any server with
// CLUSTER SLOTS, a RedisLink to each master, every command sent to the
// master of the slot its caller names. A MOVED answer updates the map and
// sends the command again where it belongs (and reads the map anew); an ASK
// sends it once to the server named, after ASKING. Up when every slot has a
// master and every master's link is up; down when any master is lost, so the
// owner treats a lost shard as it treats a lost single server.
//
// Everything runs on the loop's thread, like RedisLink.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "redis_link.h"
#include "redis_slots.h"

namespace velocrin::relay {

class RedisCluster {
 public:
  // `seed` is any server of the cluster; its password and database are
  // used for every master.
  RedisCluster(boost::asio::io_context& ioc, RedisEndpoint seed, RedisLink::Events events);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  void start();
  void stop();
  bool up() const { return up_; }

  // False (and no callback) when the slot's master is not reachable. The
  // arguments are copied: a redirected command is sent again later.
  bool command(std::uint16_t slot, const std::vector<std::string_view>& argv, RedisLink::Reply done);
  // To one master as named by masters(), without redirection: for what is
  // asked of every shard.
  bool command_on(const std::string& master, const std::vector<std::string_view>& argv, RedisLink::Reply done);
  // "host:port" of each master, in the order of the slots they serve.
  std::vector<std::string> masters() const;
  const std::string& master_of(std::uint16_t slot) const { return owner_[slot]; }
  // The endpoint of a master, for a connection of the caller's own.
  RedisEndpoint endpoint_of(const std::string& master) const;
  // Reads the map anew, then calls `then` (also when no server answered).
  void reload(std::function<void()> then);

 private:
  using Args = std::shared_ptr<const std::vector<std::string>>;

  void refresh();
  void apply(const std::vector<SlotRange>& ranges);
  RedisLink* link(const std::string& master);
  void check_up();
  void lost(const std::string& why);
  void send(RedisLink* l, Args args, RedisLink::Reply done, int hops, bool asking);
  void schedule_refresh();

  boost::asio::io_context& ioc_;
  RedisEndpoint seed_endpoint_;
  RedisLink::Events events_;
  std::unique_ptr<RedisLink> seed_;
  std::map<std::string, std::unique_ptr<RedisLink>> links_;
  std::array<std::string, kSlots> owner_;
  boost::asio::steady_timer refresh_timer_;
  bool refreshing_ = false;
  std::vector<std::function<void()>> reloaded_;  // waiting for the map being read
  bool up_ = false;
  bool stopped_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velocrin::relay
