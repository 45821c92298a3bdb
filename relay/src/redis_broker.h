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
  std::function<void(const std::string&)> trouble;  // Redis lost or refusing
  // Redis is gone: the node cannot deliver, its sockets should be closed.
  std::function<void()> unavailable;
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
  void stats(Answer done) override;
  void ledger(Answer done) override;

  const std::string& node_id() const { return node_; }

 private:
  struct Local;
  struct LocalRoom;
  // A packet waiting for the next call: its payload still in the frame.
  struct Outgoing {
    std::string member, room, seq, size;
    bool payload_empty;
    Body frame;
    std::string_view payload;
  };

  void on_link_up();
  void probe();
  void become_cluster();
  bool command(const std::vector<std::string_view>& argv, RedisLink::Reply done);
  std::unique_ptr<RedisSubscriber> subscriber();
  void on_subscriber_down(const std::string& why);
  void on_link_down(const std::string& why);
  void register_node();
  void beat();
  void on_message(std::string_view text);
  void joined(Peer* p, const std::string& room, std::uint64_t epoch, const redisReply* r);
  void eval(const char* which, std::vector<std::string> args, RedisLink::Reply done);
  void refused(std::string_view why, std::size_t packets);
  void refused_join(Peer* p, LocalRoom* room, std::string_view why);
  void flush_packets();
  void send_joins();
  void deliver_record(std::span<const std::string_view> fields);
  void log_refusals();
  void ask_ledger();
  static std::vector<LedgerRow> ledger_rows(const redisReply* entries);
  std::string member_of(const Peer& p) const;

  // The store under the rules; called with mutex_ held.
  bool is_member(Peer& p, const std::string& room) override;
  std::size_t rooms_of(Peer& p) override;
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
  std::unique_ptr<RedisSubscriber> subscriber_;
  // The subscriber is started again after a loss, each try later than the
  // last; only the first loss is reported.
  boost::asio::steady_timer resubscribe_timer_;
  std::chrono::milliseconds resubscribe_after_;
  // Set once the server turns out to be one of a sharded Redis: commands go
  // through it then, and every key carries one hash tag.
  std::unique_ptr<RedisCluster> cluster_;
  bool probed_ = false, probing_ = false;
  std::string prefix_ = "vr:";
  boost::asio::steady_timer beat_timer_;
  std::unordered_map<std::string, std::string> sha_;  // script name -> sha1

  std::mutex mutex_;  // guards everything below and every delivery
  std::unique_ptr<Local> local_;
  RunningClock clock_;
  std::atomic<bool> healthy_{false};
  std::atomic<std::uint64_t> online_{0};  // cluster-wide, as last heard
  std::uint64_t epoch_ = 0;  // bumped on every loss of Redis
  Counters unsent_;  // dropped and limited, not yet added in Redis
  std::vector<Outgoing> outbox_;
  bool flush_posted_ = false;
  int packets_out_ = 0;  // calls Redis has not answered; the broker's thread only
  struct QueuedJoin {
    std::vector<std::string> args;
    RedisLink::Reply done;
  };
  std::deque<QueuedJoin> join_queue_;  // waiting for one of the join calls
  int joins_out_ = 0;
  struct {
    std::uint64_t unlogged = 0;  // packets
    std::uint64_t joins = 0;
    std::int64_t logged_ms = INT64_MIN / 2;
    std::string why;
  } refusals_;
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
