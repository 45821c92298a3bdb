// The same contract for both stores behind the broker face: the hub in this
// process, and two nodes on one real redis-server, peers spread over them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_broker.h"
#include "redis_broker.h"
#include "redis_support.h"

using namespace velocrin::relay;
using namespace velocrin::relay::testing;

namespace {

// One broker serves every peer.
struct InProcess {
  InProcess(const Limits& limits, RunningClock::Source clock) : hub(limits, std::move(clock)) {}
  // The index is ignored: every peer meets in the same hub.
  Broker& node(std::size_t) { return hub; }
  static constexpr std::size_t kNodes = 1;
  HubBroker hub;
};

// Peer i is on node i mod 2.
struct OnRedis {
  // Starts both nodes on the same server and gives each up to about 3 seconds to become healthy.
  // The clock is copied rather than moved because the second node needs it too.
  OnRedis(const Limits& limits, RunningClock::Source clock) {
    for (const char* id : {"a", "b"}) {
      auto n = std::make_unique<RedisBroker>(limits, redis.endpoint(), id, BrokerEvents{}, clock);
      n->start();
      for (int i = 0; i < 300 && !n->healthy(); ++i) std::this_thread::sleep_for(10ms);
      // An ASSERT macro returns from its function and cannot be used in a constructor, so a node
      // that stays unhealthy is recorded here and the test carries on.
      EXPECT_TRUE(n->healthy()) << id;
      nodes.push_back(std::move(n));
    }
  }
  Broker& node(std::size_t i) { return *nodes[i % nodes.size()]; }
  static constexpr std::size_t kNodes = 2;
  // Declared before the nodes, so the server is running when they are built and outlives them on
  // destruction.
  RedisServer redis;
  std::vector<std::unique_ptr<RedisBroker>> nodes;
};

const std::string kRoom = "0123456789abcdef";

template <class Store>
class BrokerContract : public ::testing::Test {
 protected:
  // Handed to the store when open builds it, so a test has to set its limits before calling open.
  Limits limits;
  // The time in milliseconds that the store's clock source reads. It stands still until a test
  // moves it, which makes token refills exact; it is atomic because the store may read it from
  // another thread.
  std::atomic<std::int64_t> wall{1'700'000'000'000};
  std::vector<std::shared_ptr<TestPeer>> peers;  // outlive the store that hands them frames
  std::unique_ptr<Store> store;

  // Builds the store and connects n peers, waiting for each connection to be counted before making
  // the next, so later checks on the online count do not race with it.
  void open(std::size_t n) {
    store = std::make_unique<Store>(limits, [this] { return wall.load(); });
    for (std::size_t i = 0; i < n; ++i) {
      peers.push_back(std::make_shared<TestPeer>());
      std::promise<void> counted;
      store->node(i).connect(*peers[i], [&](std::size_t) { counted.set_value(); });
      ASSERT_EQ(counted.get_future().wait_for(5s), std::future_status::ready);
    }
  }
  TestPeer& peer(std::size_t i) { return *peers[i]; }
  // Passes one frame as a batch of one and returns the verdict that receive writes into it. An
  // empty Body stands for a binary frame and goes in with a blank record, since there is no text
  // to parse.
  Verdict send(std::size_t i, Body frame) {
    std::vector<Received> round;
    round.push_back(Received{peers[i], frame ? parse_record(*frame) : ClientRecord{}, frame, Verdict::accepted, {}});
    store->node(i).receive(round);
    return round[0].verdict;
  }
  Verdict send(std::size_t i, const json& j) { return send(i, text(j)); }
  bool ping(std::size_t i) { return store->node(i).take_control_token(*peers[i]); }
  // After an accepted join, waits for one more "joined" frame than the peer already had, which
  // also works for a repeated join. A refused join returns at once, since no such frame will come.
  Verdict join(std::size_t i, const std::string& room = kRoom, const std::string& nick = "n") {
    const std::size_t before = peer(i).of_type("joined").size();
    Verdict v = send(i, {{"type", "join"}, {"chatHash", room}, {"nick", nick}});
    if (v == Verdict::accepted) {
      EXPECT_EQ(peer(i).wait_for("joined", before + 1).size(), before + 1);
    }
    return v;
  }
  Verdict packet(std::size_t i, std::uint64_t seq, const json& payload = {{"ct", "00"}}, const std::string& room = kRoom) {
    return send(i, {{"type", "packet"}, {"chatHash", room}, {"seq", seq}, {"payload", payload}});
  }
  // Every node's answer in turn: the last has every node's counts.
  json stats() {
    json last;
    for (std::size_t i = 0; i < Store::kNodes; ++i) {
      std::promise<std::string> p;
      store->node(i).stats([&](std::string s) { p.set_value(std::move(s)); });
      // Blocks until the node has answered, so the nodes are asked strictly one after the other.
      last = json::parse(p.get_future().get());
    }
    return last;
  }
  // Asks the first node only: the ledger covers the whole store, also for packets sent through the
  // other node.
  json ledger() {
    std::promise<std::string> p;
    store->node(0).ledger([&](std::string s) { p.set_value(std::move(s)); });
    return json::parse(p.get_future().get());
  }
  void close() {
    // The store goes first because it was given references to the peers. After this a test can
    // call open again with other limits, and peer numbers start at 0.
    store.reset();
    peers.clear();
  }
  std::vector<json> errors(std::size_t i, std::size_t n) { return peer(i).wait_for("error", n); }
  static std::vector<std::uint64_t> seqs(const std::vector<json>& packets) {
    std::vector<std::uint64_t> out;
    for (auto& p : packets) out.push_back(p["seq"]);
    return out;
  }
  // The sequence numbers 1 to n, inclusive; empty for 0.
  static std::vector<std::uint64_t> upto(std::uint64_t n) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 1; s <= n; ++s) out.push_back(s);
    return out;
  }
  // What may still be on its way has come.
  void settle() { std::this_thread::sleep_for(200ms); }
};

using Stores = ::testing::Types<InProcess, OnRedis>;
class StoreNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, InProcess> ? "InProcess" : "OnRedis";
  }
};
TYPED_TEST_SUITE(BrokerContract, Stores, StoreNames);

TYPED_TEST(BrokerContract, PacketsReachTheOthersInOrderUnchangedAndNeverTheSender) {
  // On Redis, peers 0 and 2 share a node and peer 1 is on the other, so one receiver is local to
  // the sender and one is reached through the server.
  this->open(3);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(this->join(i), Verdict::accepted);
  // Quotes, a backslash, a non-ASCII letter and nested values, each of which would show if a relay
  // escaped or rebuilt the payload wrongly.
  const json payload = {{"ct", "ab\u00fc\"\\</x>"}, {"n", {1, 2}}};
  for (std::uint64_t s = 1; s <= 20; ++s) ASSERT_EQ(this->packet(0, s, payload), Verdict::accepted);
  for (std::size_t i : {1, 2}) {
    auto got = this->peer(i).wait_for("packet", 20);
    EXPECT_EQ(this->seqs(got), this->upto(20)) << i;
    EXPECT_EQ(got.back()["payload"], payload);
    EXPECT_EQ(got.back()["chatHash"], kRoom);
    EXPECT_EQ(got.back()["online"], 3);
  }
  // A frame that must not come can only be checked after giving it time to arrive.
  this->settle();
  EXPECT_TRUE(this->peer(0).of_type("packet").empty());
}

TYPED_TEST(BrokerContract, AJoinReplaysWhatTheRoomHoldsButNotTheJoinersOwnAndTellsTheOthers) {
  this->open(2);
  ASSERT_EQ(this->join(0, kRoom, "Anna"), Verdict::accepted);
  // The second packet has an empty payload, so the replay has to add its mark to an object without
  // other members.
  for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_EQ(this->packet(0, s, s == 2 ? json::object() : json{{"ct", "x"}}), Verdict::accepted);
  ASSERT_EQ(this->join(0, kRoom, "Anna"), Verdict::accepted);  // a repeated join: its own packets are not replayed

  ASSERT_EQ(this->join(1, kRoom, "Bram"), Verdict::accepted);
  auto replayed = this->peer(1).wait_for("packet", 3);
  EXPECT_EQ(this->seqs(replayed), this->upto(3));
  for (auto& r : replayed) EXPECT_EQ(r["payload"]["replayed"], true);
  EXPECT_EQ(replayed[1]["payload"], (json{{"replayed", true}}));
  // The count includes the joiner itself.
  EXPECT_EQ(this->peer(1).of_type("joined").front()["peers"], 2);
  auto joined = this->peer(0).wait_for("peer_joined", 1);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["peers"], 2);

  // Disconnecting without a leave message must still tell the room, with the nick from the join
  // and the count after the departure.
  this->store->node(1).disconnect(this->peer(1));
  auto left = this->peer(0).wait_for("peer_left", 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["nick"], "Bram");
  EXPECT_EQ(left[0]["peers"], 1);
  this->settle();
  EXPECT_TRUE(this->peer(0).of_type("packet").empty());
  // Still one notice: the repeated join by peer 0 and the later disconnect add none.
  EXPECT_EQ(this->peer(0).of_type("peer_joined").size(), 1u);
}

TYPED_TEST(BrokerContract, LimitsRefuseWithTheirErrorAndAreCounted) {
  // The bucket of 8 is spent exactly by the eight calls that follow: four joins, one packet to a
  // room not joined, two bad records and one accepted packet. Refused calls cost a token as well,
  // so adding a call here moves the point where rate limiting starts.
  this->limits.max_rooms = 2;
  this->limits.burst = 8;
  this->limits.rate = 0.001;
  this->open(2);
  ASSERT_EQ(this->join(0, "room-one"), Verdict::accepted);
  ASSERT_EQ(this->join(0, "room-two"), Verdict::accepted);
  EXPECT_EQ(this->join(0, "room-three"), Verdict::too_many_rooms);
  EXPECT_EQ(this->join(0, "room-one"), Verdict::accepted);  // a room it is in is no new room
  EXPECT_EQ(this->packet(0, 1, {{"ct", "00"}}, "room-three"), Verdict::not_joined);
  EXPECT_EQ(this->send(0, text("not json")), Verdict::bad_record);
  EXPECT_EQ(this->send(0, Body{}), Verdict::bad_record);  // a binary frame
  EXPECT_EQ(this->packet(0, 2, {{"ct", "00"}}, "room-one"), Verdict::accepted);
  // The bucket is empty now: one notice for the whole run of refusals.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(this->packet(0, 3, {{"ct", "00"}}, "room-one"), Verdict::rate_limited);
  // The same binary frame was a bad record earlier. With no token left it is rate_limited, so the
  // bucket is consulted before the form of the frame.
  EXPECT_EQ(this->send(0, Body{}), Verdict::rate_limited);

  std::vector<std::string> codes;
  for (auto& e : this->errors(0, 5)) codes.push_back(e["error"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"too_many_rooms", "not_joined", "bad_record", "bad_record", "rate_limited"}));
  this->settle();
  EXPECT_EQ(this->peer(0).of_type("error").size(), 5u);
  auto st = this->stats();
  // dropped counts the two bad records. limited counts the other six refusals: one too_many_rooms,
  // one not_joined and four rate_limited, although those four gave a single notice.
  EXPECT_EQ(st["dropped"], 2);
  EXPECT_EQ(st["limited"], 6);
  EXPECT_EQ(st["messages"], 1);
  // Connections are counted, not memberships: peer 1 never joined a room.
  EXPECT_EQ(st["online"], 2);
}

// The clock stands still: no token comes back during the test.
TYPED_TEST(BrokerContract, AJoinCostsATokenAndOneMorePerHundredPacketsItReplays) {
  this->limits.burst = 400;
  this->limits.rate = 0.001;
  this->open(3);
  ASSERT_EQ(this->join(1), Verdict::accepted);
  // Peer 1 pays for these from its own bucket: one join and 300 packets out of 400, so none is
  // refused.
  for (std::uint64_t s = 1; s <= 300; ++s) ASSERT_EQ(this->packet(1, s), Verdict::accepted);
  // The price of a join depends on what the room holds, so the packets must all be in the store
  // before the joins below. Gives up after 300 polls.
  for (int i = 0; i < 300 && this->ledger()["entries"].size() < 300; ++i) std::this_thread::sleep_for(10ms);

  struct Case {
    std::size_t peer;
    std::string room;
    std::size_t replayed, left;
  };
  // The join itself costs 1 and replaying 300 packets costs 3 more, which leaves 396 of 400. A
  // join to an empty room leaves 399.
  for (const Case& c : {Case{0, kRoom, 300, 400 - 1 - 3}, Case{2, "an-empty-room", 0, 400 - 1}}) {
    ASSERT_EQ(this->join(c.peer, c.room), Verdict::accepted);
    EXPECT_EQ(this->peer(c.peer).wait_for("packet", c.replayed).size(), c.replayed);
    // Measures the remaining tokens by sending until one packet is refused. The cap of 1000 ends
    // the loop if the bucket never runs dry.
    std::size_t sent = 0;
    while (sent < 1000 && this->packet(c.peer, 1000 + sent, {{"ct", "00"}}, c.room) == Verdict::accepted) ++sent;
    EXPECT_EQ(sent, c.left) << c.room;
  }
}

TYPED_TEST(BrokerContract, AClockSteppedBackStopsNoRefill) {
  this->limits.burst = 2;
  this->limits.rate = 1;
  this->open(1);
  // The join and the first packet use up the bucket of 2.
  ASSERT_EQ(this->join(0), Verdict::accepted);
  ASSERT_EQ(this->packet(0, 1), Verdict::accepted);
  ASSERT_EQ(this->packet(0, 2), Verdict::rate_limited);
  this->wall -= 3'600'000;  // the wall clock is set back an hour
  ASSERT_EQ(this->packet(0, 3), Verdict::rate_limited);
  this->wall += 1500;  // and time goes on from there
  // The 1.5 seconds since the step bring back 1.5 tokens, enough for one packet. Measured against
  // the highest wall time seen, the clock would still be almost an hour behind and nothing would
  // refill.
  EXPECT_EQ(this->packet(0, 4), Verdict::accepted);
}

// A ping is charged to the bucket its records use, on the same clock.
TYPED_TEST(BrokerContract, PingsSpendTheRecordsBucketAndRefillAcrossAClockStep) {
  this->limits.burst = 2;
  this->limits.rate = 1;
  this->open(1);
  ASSERT_EQ(this->join(0), Verdict::accepted);
  // The join took the first of two tokens and this ping takes the second, so the next ping and the
  // packet both find the bucket empty.
  EXPECT_TRUE(this->ping(0));
  EXPECT_FALSE(this->ping(0));
  EXPECT_EQ(this->packet(0, 1), Verdict::rate_limited);
  this->wall -= 3'600'000;
  EXPECT_FALSE(this->ping(0));
  this->wall += 1500;
  // 1.5 tokens have come back; the ping takes one, and the half that is left does not pay for a
  // packet.
  EXPECT_TRUE(this->ping(0));
  EXPECT_EQ(this->packet(0, 2), Verdict::rate_limited) << "the ping took the token that came back";
}

TYPED_TEST(BrokerContract, APacketTooLargeToStoreIsRelayedLiveButNeitherStoredNorReplayed) {
  // As compact JSON the first payload below is 109 bytes and cannot fit in 64; the second is 14.
  this->limits.room_bytes = 64;
  this->open(3);
  ASSERT_EQ(this->join(0), Verdict::accepted);
  ASSERT_EQ(this->join(1), Verdict::accepted);
  ASSERT_EQ(this->packet(0, 1, {{"ct", std::string(100, 'f')}}), Verdict::accepted);
  ASSERT_EQ(this->packet(0, 2, {{"ct", "small"}}), Verdict::accepted);
  EXPECT_EQ(this->seqs(this->peer(1).wait_for("packet", 2)), this->upto(2));

  ASSERT_EQ(this->join(2), Verdict::accepted);
  this->peer(2).wait_for("packet", 1);
  // One packet is certain to come; the pause gives a wrongly replayed second one time to show.
  this->settle();
  EXPECT_EQ(this->seqs(this->peer(2).of_type("packet")), (std::vector<std::uint64_t>{2}));
  auto st = this->stats();
  // Both packets count as messages because both were relayed; only the small one counts as stored.
  EXPECT_EQ(st["messages"], 2);
  EXPECT_EQ(st["stored"], 1);
  // Stored bytes are those of the payload's compact JSON, without the frame around it.
  const std::size_t small_bytes = json{{"ct", "small"}}.dump().size();
  EXPECT_EQ(st["stored_bytes"], small_bytes);
}

TYPED_TEST(BrokerContract, BoundsDropTheOldestFirstInEachRoomAndInAll) {
  const json payload = {{"ct", "0123456789"}};
  // 19 bytes, the unit for the byte bounds below: a room bound of 38 keeps two packets per room,
  // and a total bound of 57 keeps three in all.
  const std::size_t size = payload.dump().size();
  struct Case {
    const char* what;
    std::size_t room_packets, room_bytes, total_packets, total_bytes;
    std::vector<std::uint64_t> held;  // the ledger's seqs, newest first
  };
  // Supplies the default for the bounds a case does not test, which are wide enough to hold all
  // ten packets.
  const Limits d;
  // Packets alternate between the rooms, so newest first they read 105, 5, 104, 4 and so on. A
  // room bound trims each room by itself, while a total bound cuts the tail of that joint order.
  // In "both", one packet per room leaves two, already under the total of 3.
  const std::vector<Case> cases = {
      {"room packets", 3, d.room_bytes, d.total_packets, d.total_bytes, {105, 5, 104, 4, 103, 3}},
      {"room bytes", d.room_packets, 2 * size, d.total_packets, d.total_bytes, {105, 5, 104, 4}},
      {"total packets", d.room_packets, d.room_bytes, 4, d.total_bytes, {105, 5, 104, 4}},
      {"total bytes", d.room_packets, d.room_bytes, d.total_packets, 3 * size, {105, 5, 104}},
      {"both", 1, d.room_bytes, 3, d.total_bytes, {105, 5}},
      {"all held", d.room_packets, d.room_bytes, d.total_packets, d.total_bytes,
       {105, 5, 104, 4, 103, 3, 102, 2, 101, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    this->limits.room_packets = c.room_packets;
    this->limits.room_bytes = c.room_bytes;
    this->limits.total_packets = c.total_packets;
    this->limits.total_bytes = c.total_bytes;
    this->open(2);
    for (std::size_t i : {0, 1})
      for (const char* room : {"room-a", "room-b"}) ASSERT_EQ(this->join(i, room), Verdict::accepted);
    // One burst: on Redis the node hands it over in few calls.
    for (std::uint64_t s = 1; s <= 5; ++s) {
      ASSERT_EQ(this->packet(0, s, payload, "room-a"), Verdict::accepted);
      // The offset of 100 marks room-b, so a sequence number alone tells which room a ledger entry
      // belongs to.
      ASSERT_EQ(this->packet(0, 100 + s, payload, "room-b"), Verdict::accepted);
    }
    ASSERT_EQ(this->peer(1).wait_for("packet", 10).size(), 10u);
    std::vector<std::uint64_t> held;
    const json ledger = this->ledger();
    for (auto& e : ledger["entries"]) held.push_back(e["seq"]);
    EXPECT_EQ(held, c.held);
    auto st = this->stats();
    EXPECT_EQ(st["stored"], c.held.size());
    EXPECT_EQ(st["stored_bytes"], c.held.size() * size);
    // Dropping a stored packet does not take it off the message count.
    EXPECT_EQ(st["messages"], 10);

    // A late joiner is replayed what is left of its room, oldest first.
    ASSERT_EQ(this->join(1, "room-a"), Verdict::accepted);
    // The ledger runs newest first, so it is read backwards to get the replay order. For "total
    // bytes" the entries 105, 5, 104 leave only packet 5 for room-a.
    std::vector<std::uint64_t> want;
    for (auto it = c.held.rbegin(); it != c.held.rend(); ++it)
      if (*it < 100) want.push_back(*it);
    auto replayed = this->peer(1).wait_for("packet", 10 + want.size());
    // The first ten packets are the live ones awaited above; what follows them is the replay.
    EXPECT_EQ(this->seqs({replayed.begin() + 10, replayed.end()}), want);
    // Fresh peers for the next case, since the count of ten would otherwise include this case's
    // packets.
    this->close();
  }
}

}  // namespace
