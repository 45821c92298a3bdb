// Two relay nodes sharing one real redis-server on loopback, driven without
// sockets: peers record what they are handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "protocol.h"
#include "redis_broker.h"
#include "redis_nodes.h"
#include "redis_support.h"

using namespace velocrin::relay;
using namespace velocrin::relay::testing;
using namespace std::chrono_literals;

namespace {

class Cluster : public RedisNodes {
 protected:
  RedisServer redis;
  RedisEndpoint endpoint() const override { return redis.endpoint(); }
};

const std::string kRoom = "0123456789abcdef";

// Packets a single Redis holds now.
std::size_t held(const RedisServer& redis) {
  const std::string n = redis.command({"HGET", "vr:{s0}:shard", "n"});
  return n.empty() ? 0 : std::stoul(n);
}

TEST_F(Cluster, PacketsCrossNodesOnceInOrderAndNeverEchoToTheSender) {
  TestPeer pa, pa2, pb;
  auto a = node("a"), b = node("b");
  a->connect(pa, [](std::size_t) {}), a->connect(pa2, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  join(*a, pa, kRoom), join(*a, pa2, kRoom), join(*b, pb, kRoom);
  for (std::uint64_t s = 1; s <= 20; ++s) packet(*a, pa, kRoom, s);

  std::vector<std::uint64_t> want(20);
  for (std::uint64_t s = 0; s < 20; ++s) want[s] = s + 1;
  EXPECT_EQ(seqs(pb.wait_for("packet", 20)), want);
  EXPECT_EQ(seqs(pa2.wait_for("packet", 20)), want);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pa.of_type("packet").empty());
  ASSERT_EQ(pb.of_type("packet").size(), 20u);
  EXPECT_EQ(pb.of_type("packet").front()["online"], 3);
}

TEST_F(Cluster, AJoinOnAnotherNodeReplaysWhatTheRoomHoldsWithoutTheJoinersOwn) {
  TestPeer sender, late;
  auto a = node("a"), b = node("b");
  a->connect(sender, [](std::size_t) {}), b->connect(late, [](std::size_t) {});
  join(*a, sender, kRoom);
  packet(*a, sender, kRoom, 1), packet(*a, sender, kRoom, 2);
  join(*a, sender, kRoom, 2);  // a repeated join replays too, but not one's own
  EXPECT_TRUE(sender.of_type("packet").empty());

  join(*b, late, kRoom);
  auto replayed = late.wait_for("packet", 2);
  EXPECT_EQ(seqs(replayed), (std::vector<std::uint64_t>{1, 2}));
  for (auto& r : replayed) EXPECT_EQ(r["payload"]["replayed"], true);
  EXPECT_EQ(late.of_type("joined").front()["peers"], 2);
  EXPECT_EQ(sender.wait_for("peer_joined", 1).front()["peers"], 2);
}

TEST_F(Cluster, JoinsRacingLivePacketsLoseNoneAndRepeatNone) {
  limits.burst = 1000;
  TestPeer sender, joiners[3];
  auto a = node("a"), b = node("b");
  a->connect(sender, [](std::size_t) {});
  for (auto& j : joiners) b->connect(j, [](std::size_t) {});
  join(*a, sender, kRoom);
  std::thread flood([&] {
    for (std::uint64_t s = 1; s <= 300; ++s) {
      packet(*a, sender, kRoom, s);
      if (s % 50 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& j : joiners) {  // each joins at another point of the stream
    std::this_thread::sleep_for(2ms);
    join(*b, j, kRoom);
  }
  flood.join();
  std::vector<std::uint64_t> want(300);
  for (std::uint64_t s = 0; s < 300; ++s) want[s] = s + 1;
  for (auto& j : joiners) EXPECT_EQ(seqs(j.wait_for("packet", 300)), want);
}

// Counts what it is handed by the record's type, without parsing: a
// socket that re-joins a full room is handed thousands of frames.
struct CountingPeer : Peer {
  std::atomic<std::size_t> joined{0}, packets{0};
  void deliver(const FramePtr& f) override {
    if (f->head().find("\"type\":\"joined\"") != std::string::npos) ++joined;
    if (f->head().find("\"type\":\"packet\"") != std::string::npos) ++packets;
  }
};

// Sockets re-joining a full room as fast as the rate lets them: every join
// replays the room, Redis is busy, and yet the node never takes it for lost,
// answers every join and delivers live packets once.
TEST_F(Cluster, SocketsRejoiningAFullRoomDoNotMakeTheNodeLoseRedis) {
  std::atomic<int> unavailable{0};
  CountingPeer joiners[20];
  TestPeer sender;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build hands out replays several times slower: a smaller
  // room keeps the same load on Redis within the test's time.
  limits.room_packets = 250;
#endif
  auto b = node("b", BrokerEvents{nullptr, nullptr, [&] { ++unavailable; }, nullptr});
  limits.burst = 1100;  // the sender fills the room at once; the joiners have the defaults
  auto a = node("a");
  a->connect(sender, [](std::size_t) {});
  join(*a, sender, kRoom);
  const std::size_t full = limits.room_packets;
  for (std::uint64_t s = 1; s <= full; ++s)
    ASSERT_EQ(send(*a, sender, {{"type", "packet"}, {"chatHash", kRoom}, {"seq", s}, {"payload", {{"ct", std::string(100, 'x')}}}}),
              Verdict::accepted);
  for (int i = 0; i < 500 && held(redis) < full; ++i) std::this_thread::sleep_for(10ms);

  std::size_t accepted[20] = {};
  for (auto& j : joiners) b->connect(j, [](std::size_t) {});
  const auto until = std::chrono::steady_clock::now() + 5s;  // past the links' 3 s silence limit
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < 20; ++i)
      if (send(*b, joiners[i], {{"type", "join"}, {"chatHash", kRoom}, {"nick", "n"}}) == Verdict::accepted) ++accepted[i];
    std::this_thread::sleep_for(1ms);
  }
  // A join's replay follows its answer: both must have come.
  auto answered = [&] {
    for (std::size_t i = 0; i < 20; ++i)
      if (joiners[i].joined < accepted[i] || joiners[i].packets < accepted[i] * full) return false;
    return true;
  };
  // On a machine busy with other tests the answers may take a minute or more.
  for (int i = 0; i < 18000 && !answered() && !unavailable; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(unavailable, 0);
  EXPECT_TRUE(b->healthy());
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(joiners[i].joined, accepted[i]) << i;
    EXPECT_EQ(joiners[i].packets, accepted[i] * full) << "every join replays the room";
  }
  packet(*a, sender, kRoom, full + 1);
  for (int i = 0; i < 500 && joiners[19].packets < accepted[19] * full + 1; ++i) std::this_thread::sleep_for(10ms);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(joiners[i].packets, accepted[i] * full + 1) << i;
}

TEST_F(Cluster, ADeadNodesMembersLeaveTheirRoomsAndStopCounting) {
  TestPeer pa, pb;
  auto a = node("a"), b = node("b");
  a->connect(pa, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  join(*a, pa, kRoom), join(*b, pb, kRoom);
  a.reset();  // stops without leaving: its heartbeat runs out

  auto left = pb.wait_for("peer_left", 1, 10s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["peers"], 1);
  EXPECT_EQ(left[0]["online"], 1);
  EXPECT_EQ(left[0]["nick"], "n");
}

TEST_F(Cluster, ANodeRestartedUnderItsIdReplaysItsEarlierLifesPacketsToItsNewConnections) {
  TestPeer before, after, elsewhere;
  auto b = node("b");
  b->connect(elsewhere, [](std::size_t) {});
  join(*b, elsewhere, kRoom);
  {
    auto a = node("a");
    a->connect(before, [](std::size_t) {});
    join(*a, before, kRoom);
    packet(*a, before, kRoom, 1);
    ASSERT_EQ(elsewhere.wait_for("packet", 1).size(), 1u);
  }  // gone without leaving, as a crash or a restart leaves it
  auto a = node("a");
  a->connect(after, [](std::size_t) {});  // the first connection of the new life
  join(*a, after, kRoom);
  EXPECT_EQ(seqs(after.wait_for("packet", 1)), (std::vector<std::uint64_t>{1}));

  packet(*a, after, kRoom, 2);  // and its own packets are still never echoed
  EXPECT_EQ(seqs(elsewhere.wait_for("packet", 2)), (std::vector<std::uint64_t>{1, 2}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(after.of_type("packet").size(), 1u);
}

TEST_F(Cluster, PacketsRedisRefusesAtItsMemoryBoundAreCountedAsDroppedAndLoggedOnceThenSummed) {
  Log log(true);
  std::atomic<int> refusals{0};
  TestPeer pa, pb;
  auto a = node("a", BrokerEvents{nullptr, nullptr, nullptr, [&](const std::string& kind, const std::string& line) {
                                    log.error_of_kind(kind, line, wall_ms());
                                    ++refusals;
                                  }});
  auto b = node("b");
  a->connect(pa, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  join(*a, pa, kRoom), join(*b, pb, kRoom);
  packet(*a, pa, kRoom, 1);
  ASSERT_EQ(pb.wait_for("packet", 1).size(), 1u);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  for (std::uint64_t s = 2; s <= 6; ++s) packet(*a, pa, kRoom, s);
  for (int i = 0; i < 300 && refusals < 5; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  log.flush_repeats(wall_ms() + 10'000);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const auto lines_with = [&out](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines_with("error redis refused a packet: OOM"), 1u) << out;
  EXPECT_EQ(lines_with("error 4 more in 10 s: redis refused a packet\n"), 1u) << out;

  std::promise<std::string> stats;
  a->stats([&](std::string s) { stats.set_value(std::move(s)); });
  auto st = json::parse(stats.get_future().get());
  EXPECT_EQ(st["dropped"], 5);
  EXPECT_EQ(st["messages"], 1);
  EXPECT_EQ(seqs(pb.of_type("packet")), (std::vector<std::uint64_t>{1}));
}

// Redis full under noeviction: no node takes it for lost or another for
// dead; what would store (a packet, a new member) is refused and counted
// as dropped, the rest goes on, and once there is room again all works.
TEST_F(Cluster, RedisAtItsMemoryBoundTakesNoNodeDownAndRefusesOnlyWhatItWouldStore) {
  std::mutex m;
  std::vector<std::string> trouble;
  std::atomic<int> unavailable{0};
  TestPeer pa, pb, pc;
  auto a = node("a", BrokerEvents{nullptr, nullptr, [&] { ++unavailable; },
                                  [&](const std::string&, const std::string& line) {
                                    std::lock_guard<std::mutex> lock(m);
                                    trouble.push_back(line);
                                  }});
  auto b = node("b", BrokerEvents{nullptr, nullptr, [&] { ++unavailable; }, nullptr});
  a->connect(pa, [](std::size_t) {}), a->connect(pc, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  join(*a, pa, kRoom), join(*b, pb, kRoom);
  packet(*a, pa, kRoom, 1);
  ASSERT_EQ(pb.wait_for("packet", 1).size(), 1u);

  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  std::this_thread::sleep_for(7s);  // past the links' silence limit and the heartbeat's time to live
  EXPECT_EQ(unavailable, 0);
  EXPECT_TRUE(a->healthy());
  EXPECT_TRUE(b->healthy());
  EXPECT_TRUE(pb.of_type("peer_left").empty()) << "node a was taken for dead";

  packet(*a, pa, kRoom, 2);
  ASSERT_EQ(send(*a, pc, {{"type", "join"}, {"chatHash", kRoom}, {"nick", "n"}}), Verdict::accepted);
  auto dropped = [&] {
    std::promise<std::string> p;
    a->stats([&](std::string st) { p.set_value(std::move(st)); });
    const std::string st = p.get_future().get();
    return st.empty() ? -1 : json::parse(st)["dropped"].get<int>();
  };
  for (int i = 0; i < 100 && dropped() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dropped(), 2) << "the packet and the join, counted while Redis is full";
  EXPECT_TRUE(pc.of_type("joined").empty());
  EXPECT_EQ(send(*a, pc, {{"type", "packet"}, {"chatHash", kRoom}, {"seq", 1}, {"payload", {{"ct", "00"}}}}),
            Verdict::not_joined)
      << "a join Redis refused makes no member";
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(std::any_of(trouble.begin(), trouble.end(), [](const std::string& l) {
      return l.find("redis refused") != std::string::npos && l.find("OOM") != std::string::npos;
    }));
  }

  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  join(*a, pc, kRoom);
  packet(*a, pa, kRoom, 3);
  EXPECT_EQ(seqs(pb.wait_for("packet", 2)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(seqs(pc.wait_for("packet", 2)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(unavailable, 0);
}

// A node holds at most eight memberships per connection it may have in
// Redis, whichever of its sockets hold them.
TEST_F(Cluster, ANodeTakesNoMembershipBeyondItsBound) {
  limits.max_connections = 2;  // so 16 memberships
  TestPeer x, y;
  auto a = node("a");
  a->connect(x, [](std::size_t) {}), a->connect(y, [](std::size_t) {});
  auto room = [](int i) { return "room-" + std::to_string(i); };
  for (int i = 0; i < 16; ++i) join(*a, x, room(i), i + 1);
  struct Case {
    const char* what;
    TestPeer& who;
    std::string room;
    Verdict want;
  };
  for (const Case& c : {Case{"a seventeenth room", x, room(16), Verdict::too_many_rooms},
                        Case{"another socket's first room", y, room(0), Verdict::too_many_rooms},
                        Case{"a room it is in", x, room(3), Verdict::accepted}})
    EXPECT_EQ(send(*a, c.who, {{"type", "join"}, {"chatHash", c.room}, {"nick", "n"}}), c.want) << c.what;
  a->disconnect(x);
  join(*a, y, room(0));
}

TEST_F(Cluster, StatsAndLedgerAreClusterWide) {
  limits.room_packets = 2;
  TestPeer pa, pb;
  auto a = node("a"), b = node("b");
  a->connect(pa, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  join(*a, pa, kRoom), join(*b, pb, kRoom);
  for (std::uint64_t s = 1; s <= 3; ++s) packet(*a, pa, kRoom, s);
  pb.wait_for("packet", 3);
  ASSERT_EQ(send(*b, pb, "not json"), Verdict::bad_record);

  std::promise<std::string> stats, ledger;
  b->stats([&](std::string s) { stats.set_value(std::move(s)); });
  a->ledger([&](std::string s) { ledger.set_value(std::move(s)); });
  auto st = json::parse(stats.get_future().get());
  EXPECT_EQ(st["online"], 2);
  EXPECT_EQ(st["messages"], 3);
  EXPECT_EQ(st["chats"], 1);
  EXPECT_EQ(st["stored"], 2);
  EXPECT_EQ(st["dropped"], 1);
  auto led = json::parse(ledger.get_future().get());
  ASSERT_EQ(led["entries"].size(), 2u);
  EXPECT_EQ(led["entries"][0]["seq"], 3);  // newest first
  EXPECT_EQ(led["entries"][1]["seq"], 2);
  EXPECT_EQ(led["entries"][0]["chatHash"], ledger_tag(kRoom) + "\xE2\x80\xA6");
}

// Every node answers from its copy of the ledger until the store changes,
// by a packet or a drop on any node: then the next request reads it again.
TEST_F(Cluster, TheLedgerIsReadFromRedisOncePerChangeOnAnyNodeAndNeverStale) {
  limits.room_packets = 2;
  TestPeer pa, pb;
  auto a = node("a"), b = node("b");
  a->connect(pa, [](std::size_t) {}), b->connect(pb, [](std::size_t) {});
  join(*a, pa, kRoom), join(*b, pb, kRoom);
  auto ledger_of = [](RedisBroker& n) {
    std::promise<std::string> p;
    n.ledger([&](std::string s) { p.set_value(std::move(s)); });
    return json::parse(p.get_future().get());
  };
  auto ledger_seqs = [&](RedisBroker& n) {
    std::vector<std::uint64_t> out;
    const json led = ledger_of(n);
    for (auto& e : led["entries"]) out.push_back(e["seq"]);
    return out;
  };
  auto reads = [&] {  // whole-ledger reads Redis ran so far: the only SMEMBERS of running nodes
    const std::string info = redis.command({"INFO", "commandstats"});
    auto at = info.find("cmdstat_smembers:calls=");
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + 23));
  };

  packet(*a, pa, kRoom, 1);
  pb.wait_for("packet", 1);
  EXPECT_EQ(ledger_seqs(*a), (std::vector<std::uint64_t>{1}));
  const int first = reads();
  EXPECT_EQ(ledger_seqs(*a), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ledger_seqs(*a), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(reads(), first) << "unchanged: answered from the node's copy";

  struct Step {
    const char* what;
    std::uint64_t seq;
    std::vector<std::uint64_t> want;
  };
  for (const Step& step : {Step{"a packet from the other node", 2, {2, 1}},
                           Step{"a packet that drops the oldest", 3, {3, 2}}}) {
    packet(*b, pb, kRoom, step.seq);
    pa.wait_for("packet", step.seq - 1);
    EXPECT_EQ(ledger_seqs(*a), step.want) << step.what;
    EXPECT_EQ(ledger_seqs(*a), step.want) << step.what;
  }
  EXPECT_EQ(reads(), first + 2) << "one read per change";

  // Requests at once, from many threads: all get the same, current text.
  std::vector<std::future<std::string>> many;
  for (int i = 0; i < 16; ++i)
    many.push_back(std::async(std::launch::async, [&] { return ledger_of(*a).dump(); }));
  for (auto& f : many) EXPECT_EQ(json::parse(f.get())["entries"].size(), 2u);
}

TEST_F(Cluster, RedisLostClosesThenServesAgainAndKeepsWhatWasHeld) {
  std::atomic<int> unavailable{0};
  TestPeer pa, pb;  // outlive the nodes that hand them frames
  auto a = node("a");
  a->connect(pa, [](std::size_t) {});
  join(*a, pa, kRoom);
  packet(*a, pa, kRoom, 1);
  std::this_thread::sleep_for(100ms);
  auto b = std::make_unique<RedisBroker>(limits, redis.endpoint(), "b",
                                         BrokerEvents{nullptr, nullptr, [&] { ++unavailable; }, nullptr});
  b->start();
  for (int i = 0; i < 200 && !b->healthy(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b->healthy());

  redis.stop();
  for (int i = 0; i < 500 && b->healthy(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(b->healthy());
  EXPECT_EQ(unavailable, 1);
  redis.start();  // append-only file on: what it held comes back
  for (int i = 0; i < 1000 && !b->healthy(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(b->healthy());

  b->connect(pb, [](std::size_t) {});
  join(*b, pb, kRoom);
  EXPECT_EQ(seqs(pb.wait_for("packet", 1)), (std::vector<std::uint64_t>{1}));
}

TEST(RedisUrl, ReadsTheFormsAndRefusesAPassword) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, "", 2},
      {"redis://cache.example", true, "cache.example", 6379, "", 0},
      {"redis://[::1]:7000", true, "::1", 7000, "", 0},
      {"unix:/run/redis/redis.sock", true, "", 6379, "/run/redis/redis.sock", 0},
      {"unix:/tmp/r.sock?db=3", true, "", 6379, "/tmp/r.sock", 3},
      {"redis://:secret@127.0.0.1", false, "", 0, "", 0},
      {"redis://127.0.0.1:0", false, "", 0, "", 0},
      {"redis://127.0.0.1:99999", false, "", 0, "", 0},
      {"redis://127.0.0.1/x", false, "", 0, "", 0},
      {"unix:relative.sock", false, "", 0, "", 0},
      {"http://127.0.0.1", false, "", 0, "", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto e = parse_redis_url(c.url, &error);
    ASSERT_EQ(e.has_value(), c.ok) << c.url << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->unix_path, c.path) << c.url;
    EXPECT_EQ(e->db, c.db) << c.url;
  }
}

}  // namespace
