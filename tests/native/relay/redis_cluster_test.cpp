// The slot routing of our Redis client against three real masters on
// loopback: slots as the servers compute them, redirections followed, a lost
// master reported and found again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "redis_broker.h"
#include "redis_cluster.h"
#include "redis_slots.h"
#include "redis_nodes.h"
#include "redis_support.h"

using namespace velocrin::relay;
using namespace velocrin::relay::testing;
using namespace std::chrono_literals;

namespace {

TEST(KeySlot, AgreesWithTheServer) {
  RedisServer redis(cluster_options());
  const std::string keys[] = {"",           "foo",        "123456789",    "{user1000}.following", "{user1000}.followers",
                              "foo{}{bar}", "foo{{bar}}", "foo{bar}{zap}", "{",                   "}{x}",
                              "vr:{room}:m", "\xff\x00\x80"};
  for (const auto& k : keys) EXPECT_EQ(std::to_string(key_slot(k)), redis.command({"CLUSTER", "KEYSLOT", k})) << k;
  EXPECT_EQ(key_slot("{user1000}.following"), key_slot("{user1000}.followers"));
  EXPECT_EQ(key_slot("a{room}b"), key_slot("room"));
}

TEST(Redirect, ParsesWhatServersSayAndNothingElse) {
  struct Case {
    std::string text;
    bool parsed, ask;
    int slot;
    std::string to;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
      {"ASK 0 ::1:7000", true, true, 0, "::1:7000"},
      {"MOVED 16384 127.0.0.1:6381", false, false, 0, ""},
      {"MOVED 12 127.0.0.1", false, false, 0, ""},
      {"MOVED x 127.0.0.1:1", false, false, 0, ""},
      {"MOVED 12 127.0.0.1:", false, false, 0, ""},
      {"ERR unknown command", false, false, 0, ""},
      {"CLUSTERDOWN The cluster is down", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_redirect(c.text);
    ASSERT_EQ(r.has_value(), c.parsed) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->ask, c.ask) << c.text;
    EXPECT_EQ(r->slot, c.slot) << c.text;
    EXPECT_EQ(r->to, c.to) << c.text;
  }
}

// The broker asks the server whether it is one of a cluster; a server
// without INFO is served as the single one it is.
TEST(Probe, AServerThatRefusesInfoIsServedAsOne) {
  RedisServer redis({"--rename-command", "INFO", ""});
  ASSERT_EQ(redis.command({"INFO", "cluster"}).rfind("ERR", 0), 0u);
  RedisBroker node(Limits{}, redis.endpoint(), "solo", {});
  node.start();
  bool healthy = false;
  for (int i = 0; i < 300 && !(healthy = node.healthy()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(healthy);
  EXPECT_EQ(redis.command({"HEXISTS", "vr:{s0}:nodes", "solo"}), "1");
}

class Sharded : public ::testing::Test {
 protected:
  RedisClusterServers servers;
  boost::asio::io_context ioc;
  std::thread loop;
  std::atomic<int> ups{0}, downs{0};
  std::unique_ptr<RedisCluster> cluster;

  void SetUp() override {
    ASSERT_TRUE(servers.ok());
    cluster = std::make_unique<RedisCluster>(
        ioc, servers.server(1).endpoint(),
        RedisLink::Events{[this] { ++ups; }, [this](const std::string&) { ++downs; }});
    boost::asio::post(ioc, [this] { cluster->start(); });
    work.emplace(ioc.get_executor());
    loop = std::thread([this] { ioc.run(); });
    ASSERT_TRUE(until([this] { return ups.load() == 1; }));
  }
  void TearDown() override {
    if (!loop.joinable()) return;
    on_loop([this] {
      cluster->stop();
      return 0;
    });
    work.reset();
    ioc.stop();
    loop.join();
  }
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    boost::asio::post(ioc, [&] { p.set_value(f()); });
    return fut.get();
  }
  template <class F>
  static bool until(F f, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (f()) return true;
    return false;
  }
  // One command through the router, by its key's slot; the reply as text.
  std::string run(const std::vector<std::string>& argv, const std::string& key) {
    std::promise<std::string> p;
    auto fut = p.get_future();
    boost::asio::post(ioc, [&] {
      std::vector<std::string_view> v(argv.begin(), argv.end());
      bool sent = cluster->command(key_slot(key), v, [&p](const redisReply* r) {
        p.set_value(!r ? "(lost)" : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                                                                   : std::string(r->str ? r->str : "", r->len));
      });
      if (!sent) p.set_value("(not sent)");
    });
    return fut.wait_for(10s) == std::future_status::ready ? fut.get() : "(no answer)";
  }
  std::string master_of(const std::string& key) {
    return on_loop([&] { return cluster->master_of(key_slot(key)); });
  }
  static std::string address(RedisServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
  // Gives `slot` (empty) to `to` on every master.
  void move_slot(std::uint16_t slot, RedisServer& to) {
    const std::string id = to.command({"CLUSTER", "MYID"});
    for (int i = 0; i < 3; ++i) servers.server(i).command({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
  }
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

TEST_F(Sharded, SendsEveryKeyToItsMaster) {
  EXPECT_EQ(on_loop([this] { return cluster->masters().size(); }), 3u);
  std::set<std::string> used;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(run({"SET", key, "v" + std::to_string(i)}, key), "OK") << key;
    EXPECT_EQ(master_of(key), address(servers.holder(key))) << key;
    EXPECT_EQ(servers.holder(key).command({"GET", key}), "v" + std::to_string(i)) << key;
    used.insert(master_of(key));
  }
  EXPECT_EQ(used.size(), 3u);
}

TEST_F(Sharded, FollowsAMovedSlotAndLearnsTheMap) {
  const std::string key = "{moving}k";
  RedisServer& from = servers.holder(key);
  RedisServer& to = &from == &servers.server(0) ? servers.server(1) : servers.server(0);
  move_slot(key_slot(key), to);
  EXPECT_EQ(master_of(key), address(from));  // the router has not heard yet
  EXPECT_EQ(run({"SET", key, "here"}, key), "OK");
  EXPECT_EQ(to.command({"GET", key}), "here");
  EXPECT_EQ(master_of(key), address(to));
}

TEST_F(Sharded, AsksTheImportingMasterDuringAMigration) {
  const std::string key = "{migrating}k";
  const std::string slot = std::to_string(key_slot(key));
  RedisServer& from = servers.holder(key);
  RedisServer& to = &from == &servers.server(0) ? servers.server(1) : servers.server(0);
  ASSERT_EQ(to.command({"CLUSTER", "SETSLOT", slot, "IMPORTING", from.command({"CLUSTER", "MYID"})}), "OK");
  ASSERT_EQ(from.command({"CLUSTER", "SETSLOT", slot, "MIGRATING", to.command({"CLUSTER", "MYID"})}), "OK");
  EXPECT_EQ(run({"SET", key, "new"}, key), "OK");
  EXPECT_EQ(from.command({"EXISTS", key}).rfind("ASK", 0), 0u);  // not on the old master
  EXPECT_EQ(master_of(key), address(from));  // an ASK changes no map
  move_slot(key_slot(key), to);
  EXPECT_EQ(to.command({"GET", key}), "new");
}

TEST_F(Sharded, ALostMasterIsDownUntilItIsBack) {
  const std::string key = "{lost}k";
  RedisServer& holder = servers.holder(key);
  ASSERT_EQ(run({"SET", key, "1"}, key), "OK");
  holder.stop();
  ASSERT_TRUE(until([this] { return downs.load() == 1; }));
  EXPECT_FALSE(on_loop([this] { return cluster->up(); }));
  EXPECT_EQ(run({"GET", key}, key), "(not sent)");
  holder.start();
  ASSERT_TRUE(until([this] { return ups.load() == 2; }, 20s));
  EXPECT_TRUE(until([&] { return run({"INCR", key}, key) == "2"; }));
}

// Relay nodes on the three masters: each room's keys in its own slot, on
// the master of that slot, and every master a shard of its own.
class ShardedNodes : public RedisNodes {
 protected:
  RedisClusterServers servers;
  RedisEndpoint endpoint() const override { return servers.server(0).endpoint(); }

  // The rooms' packets `from` sent have reached `to`, each room's in order.
  static void crossed(TestPeer& to, const std::vector<std::string>& rooms, std::size_t each) {
    auto got = to.wait_for("packet", rooms.size() * each, 10s);
    ASSERT_EQ(got.size(), rooms.size() * each);
    for (const auto& room : rooms) {
      std::vector<std::uint64_t> seqs, want;
      for (auto& g : got)
        if (g["chatHash"] == room) seqs.push_back(g["seq"]);
      for (std::uint64_t s = 1; s <= each; ++s) want.push_back(s);
      EXPECT_EQ(seqs, want) << room;
    }
  }
  // `pa` on node a and `pb` on node b join `n` rooms named from `prefix`;
  // `each` packets from `pa` in every room reach `pb`. -> the rooms
  static std::vector<std::string> across(RedisBroker& a, TestPeer& pa, RedisBroker& b, TestPeer& pb,
                                         const std::string& prefix, int n, std::size_t each) {
    a.connect(pa, [](std::size_t) {}), b.connect(pb, [](std::size_t) {});
    std::vector<std::string> rooms;
    for (int i = 0; i < n; ++i) rooms.push_back(prefix + std::to_string(i));
    for (std::size_t i = 0; i < rooms.size(); ++i) join(a, pa, rooms[i], i + 1), join(b, pb, rooms[i], i + 1);
    for (std::uint64_t s = 1; s <= each; ++s)
      for (const auto& room : rooms) packet(a, pa, room, s);
    crossed(pb, rooms, each);
    return rooms;
  }
  // The index of the only master holding keys of `room`; -1 when none or several do.
  int holder_of(const std::string& room) {
    int at = -1;
    for (int i = 0; i < 3; ++i) {
      const std::string n = servers.server(i).command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0",
                                                       "vr:{r" + room + "}:*"});
      if (n == "0") continue;
      if (at >= 0) return -1;
      at = i;
    }
    return at;
  }
};

TEST_F(ShardedNodes, EachRoomLivesInItsSlotsMasterAndEveryMasterIsAShard) {
  TestPeer pa, pb;
  auto a = node("a"), b = node("b");
  const auto rooms = across(*a, pa, *b, pb, "room-", 12, 3);

  std::set<int> used;
  for (const auto& room : rooms) {
    const int at = holder_of(room);
    ASSERT_GE(at, 0) << room << " on one master";
    EXPECT_EQ(&servers.server(at), &servers.holder("vr:{r" + room + "}:s")) << room << " on its slot's master";
    used.insert(at);
  }
  EXPECT_GE(used.size(), 2u);
  std::size_t held = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string n = servers.server(i).command(
        {"EVAL", "local k = redis.call('KEYS', 'vr:{s*}:shard') return k[1] and redis.call('HGET', k[1], 'n') or ''", "0"});
    ASSERT_FALSE(n.empty()) << "master " << i << " holds a shard";
    held += std::stoul(n);
  }
  EXPECT_EQ(held, rooms.size() * 3);

  // Delivery is sharded pub/sub: each master serves each node's channel of
  // its own shard, and nothing goes over the cluster's bus as plain PUBLISH.
  for (int i = 0; i < 3; ++i) {
    RedisServer& m = servers.server(i);
    const std::string count = m.command({"EVAL", "return #redis.call('PUBSUB', 'SHARDCHANNELS', 'vr:*')", "0"});
    EXPECT_EQ(count, "2") << "master " << i;
    const std::string stats = m.command({"INFO", "commandstats"});
    EXPECT_EQ(stats.find("cmdstat_publish:"), std::string::npos) << "master " << i;
  }
}

// A room's slot goes to a master whose script cache was emptied: the node
// finds the room gone from where its map said, reads the map anew, loads the
// scripts there and carries on, losing nothing.
TEST_F(ShardedNodes, ARoomMovedToAMasterWithoutTheScriptsIsServedThere) {
  TestPeer pa, pb;
  auto a = node("a"), b = node("b");
  a->connect(pa, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  const std::string room = "moving-room";
  const std::string key = "vr:{r" + room + "}:s";
  RedisServer& from = servers.holder(key);
  RedisServer& to = &from == &servers.server(0) ? servers.server(1) : servers.server(0);
  ASSERT_EQ(to.command({"SCRIPT", "FLUSH"}), "OK");
  const std::string id = to.command({"CLUSTER", "MYID"});
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(servers.server(i).command({"CLUSTER", "SETSLOT", std::to_string(key_slot(key)), "NODE", id}), "OK");

  join(*a, pa, room, 1), join(*b, pb, room, 1);
  for (std::uint64_t s = 1; s <= 5; ++s) packet(*a, pa, room, s);
  crossed(pb, {room}, 5);
  EXPECT_EQ(to.command({"XLEN", key}), "5");
  EXPECT_EQ(holder_of(room), &to == &servers.server(0) ? 0 : 1);
}

// A stopped master takes the nodes down; once it is back, though the others
// may refuse for a while until the cluster is whole again, they serve again.
TEST_F(ShardedNodes, NodesServeAgainOnceAStoppedMasterIsBack) {
  TestPeer pa, pb;  // outlive the nodes that hand them frames
  auto a = node("a"), b = node("b");
  servers.server(1).stop();
  for (int i = 0; i < 500 && (a->healthy() || b->healthy()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a->healthy());
  EXPECT_FALSE(b->healthy());
  servers.server(1).start();
  for (int i = 0; i < 3000 && !(a->healthy() && b->healthy()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(a->healthy());
  ASSERT_TRUE(b->healthy());

  across(*a, pa, *b, pb, "back-", 6, 2);
}

// The bounds in all are split over the masters, each holding its share;
// a bound smaller than the count of masters still lets each hold one.
TEST_F(ShardedNodes, EachMasterHoldsItsShareOfTheBoundsInAll) {
  struct Case {
    std::size_t total_packets, most_held;
  } cases[] = {{6, 6}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total_packets);
    limits.total_packets = c.total_packets;
    TestPeer pa, pb;
    auto a = node("a"), b = node("b");
    across(*a, pa, *b, pb, "share-" + std::to_string(c.total_packets) + "-", 12, 3);
    std::promise<std::string> stats;
    a->stats([&](std::string st) { stats.set_value(std::move(st)); });
    const json st = json::parse(stats.get_future().get());
    EXPECT_GE(st["stored"].get<std::size_t>(), 3u) << "every master holds some";
    EXPECT_LE(st["stored"].get<std::size_t>(), c.most_held);
    EXPECT_EQ(st["messages"], 36);
    for (int i = 0; i < 3; ++i) servers.server(i).command({"FLUSHALL"});
  }
}

}  // namespace
