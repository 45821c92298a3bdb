// The relay's shared state kept in Redis, so that several relay nodes serve
// one set of rooms: members, held packets, counters and ledger live there;
// each node keeps only its own sockets and which rooms they joined.
//
// Everything a node delivers comes back to it from Redis on its own channel,
// in the one order Redis ran the scripts in, also for its own members: so a
// room's packets reach every node in the order the room accepted them. A
// join reads the room's held packets in the same script that makes the
// joiner a member; live packets that reach the node while that answer is
// under way wait, and those the replay already held are not sent twice.
//
// Thread use: the public functions may be called from any thread; Redis I/O
// and deliveries run on the broker's own thread, under the same mutex, so a
// peer that was disconnected is never handed a frame afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "broker.h"
#include "redis_cluster.h"
#include "redis_link.h"
#include "redis_subscriber.h"

namespace velocrin::relay {

struct BrokerEvents {
  std::function<void(const std::string&)> note;     // serving again
  std::function<void(const std::string&)> trouble;  // Redis lost
  // Redis is gone: the node cannot deliver, its sockets should be closed.
  std::function<void()> unavailable;
  // One packet or join Redis would not take: `kind` names the run of them
  // a throttled log sums, `line` is the first one's.
  std::function<void(const std::string& kind, const std::string& line)> refused;
};

class RedisBroker : public Broker, private RoomStore {
 public:
  // `now_ms` is the wall clock by default.
  RedisBroker(const Limits& limits, RedisEndpoint endpoint, std::string node_id, BrokerEvents events,
              RunningClock::Source now_ms = {});
  ~RedisBroker() override;
  RedisBroker(const RedisBroker&) = delete;
  RedisBroker& operator=(const RedisBroker&) = delete;

  void start() override;
  void stop() override;
  // Both links up and this node registered.
  bool healthy() const override { return healthy_.load(); }

  void connect(Peer& p, std::function<void(std::size_t)> counted) override;
  std::size_t disconnect(Peer& p) override;
  void receive(std::vector<Received>& batch) override;
  // One record; the batch is these in turn.
  Verdict receive_record(Peer& p, ClientRecord rec, const Body& frame, std::string* reason);
  Verdict receive_binary(Peer& p);
  bool take_control_token(Peer& p) override;
  void stats(Answer done) override;
  void ledger(Answer done) override;

  const std::string& node_id() const { return node_; }

 private:
  struct Local;
  struct LocalRoom;
  // A packet waiting for the next call: its payload still in the frame; the
  // texts the script stores and sends beside it (see cluster_scripts.h).
  struct Outgoing {
    std::string room, entry, meta, head;  // entry: its order entry after the id
    Body frame;
    std::string_view payload;
    std::uint16_t slot;  // the room's
    bool rerouted = false;
  };
  // One part of the shared state: all of a single Redis, or what one master
  // of a sharded Redis serves. Its keys carry a hash tag whose slot is that
  // master's, and its calls are routed by that slot.
  struct Shard {
    std::string prefix;  // "vr:{<tag>}:"
    std::string master;  // "host:port"; empty on a single Redis
    std::string key;     // its counts' key, the routing key of every call
    std::uint16_t slot = 0;
    std::vector<Outgoing> outbox;  // under mutex_
    bool flush_posted = false;     // under mutex_
    int packets_out = 0;           // calls Redis has not answered; the broker's thread only
  };
  using Args = std::shared_ptr<const std::vector<std::string_view>>;

  void on_link_up();
  void probe();
  void become_cluster();
  bool command(std::size_t shard, const std::vector<std::string_view>& argv, RedisLink::Reply done);
  bool run(std::size_t shard, const char* which, Args args, RedisLink::Reply done, bool whole = false);
  void load(std::size_t shard, const char* which, std::function<void(const redisReply*)> done);
  void make_shards();
  std::size_t shard_of(const std::string& room) const;
  void on_each_shard(const char* which, const std::function<std::vector<std::string>(std::size_t)>& args,
                     std::function<bool(std::size_t, const redisReply*)> each, std::function<void(bool)> done);
  void reroute(std::function<void()> then);
  std::unique_ptr<RedisSubscriber> subscriber(const RedisEndpoint& at, RedisSubscriber::Mode mode,
                                              const std::string& channel);
  void on_subscriber_down(const std::string& why);
  bool subscribed_to_shards();
  void on_link_down(const std::string& why);
  void register_node();
  void up_later();
  void beat();
  void on_message(std::string_view text);
  void joined(Peer* p, const std::string& room, std::uint64_t epoch, const redisReply* r);
  void eval(std::size_t shard, const char* which, std::vector<std::string> args, RedisLink::Reply done);
  void refused(std::string_view why, std::size_t packets);
  void refused_join(Peer* p, LocalRoom* room, std::string_view why);
  void flush_packets(std::size_t shard);
  void queue_packet(Outgoing o, bool front);
  void send_joins();
  void deliver_record(std::span<const std::string_view> fields);
  void ask_ledger();
  static void ledger_rows(const redisReply* shard_answer, std::vector<std::pair<std::uint64_t, LedgerRow>>& rows);
  std::string member_of(const Peer& p) const;

  // The store under the rules; called with mutex_ held.
  bool is_member(Peer& p, const std::string& room) override;
  std::size_t rooms_of(Peer& p) override;
  bool memberships_full() override;
  void join(Peer& p, JoinRecord& j) override;
  bool packet(Peer& p, PacketRecord& k, const Body& frame, std::int64_t now) override;
  std::size_t online() const override { return online_.load(); }

  Limits limits_;
  std::string node_;
  std::string self_;  // "<node>/<boot tag>.": what this process's members are named by
  BrokerEvents events_;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  RedisEndpoint endpoint_;
  std::unique_ptr<RedisLink> commands_;
  // The node's channels: one on a single Redis, one per master of a sharded one.
  struct Subscribed {
    std::string master;  // "host:port"; empty on a single Redis
    std::string channel;
    std::unique_ptr<RedisSubscriber> sub;
  };
  std::vector<Subscribed> subscribers_;
  // The subscriber is started again after a loss, each try later than the
  // last; only the first loss is reported.
  boost::asio::steady_timer resubscribe_timer_;
  std::chrono::milliseconds resubscribe_after_;
  // Set once the server turns out to be one of a sharded Redis: commands go
  // through it then, and every key carries one hash tag.
  std::unique_ptr<RedisCluster> cluster_;
  bool probed_ = false, probing_ = false;
  boost::asio::steady_timer beat_timer_;
  boost::asio::steady_timer up_timer_;
  std::unordered_map<std::string, std::string> sha_;  // script name -> sha1
  std::unordered_map<std::string, std::string> texts_;  // script name -> its text

  std::mutex mutex_;  // guards everything below and every delivery
  std::unique_ptr<Local> local_;
  RunningClock clock_;
  std::atomic<bool> healthy_{false};
  std::atomic<std::uint64_t> online_{0};  // cluster-wide, as last heard
  std::uint64_t epoch_ = 0;  // bumped on every loss of Redis
  Counters unsent_;  // dropped and limited, not yet added in Redis
  // The shards, and the one of each slot; changed only with the slot map.
  std::vector<Shard> shards_;
  std::vector<std::uint8_t> shard_of_slot_;
  std::uint64_t shards_made_ = 0;  // times they were made
  struct QueuedJoin {
    std::uint16_t slot;  // the room's
    std::vector<std::string> args;
    RedisLink::Reply done;
    bool rerouted = false;
  };
  std::deque<QueuedJoin> join_queue_;  // waiting for one of the join calls
  int joins_out_ = 0;
  bool registered_ = false;
  // The last ledger text and its version; the broker's thread only.
  struct {
    std::string version;
    std::shared_ptr<const std::string> text;
    bool asking = false;
    std::vector<Answer> next;
  } ledger_;
};

}  // namespace velocrin::relay
