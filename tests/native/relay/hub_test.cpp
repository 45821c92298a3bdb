// The relay's rooms, store, replay, counters and limits, driven without
// sockets: peers record what they are handed and the clock is ours.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub.h"

using namespace velocrin::relay;
using nlohmann::json;

namespace {

// Keeps the text of each frame and lets go of the FramePtr, so a FakePeer never holds a frame's
// memory. The test that measures bodies_bytes() depends on this.
struct FakePeer : Peer {
  std::vector<std::string> texts;
  void deliver(const FramePtr& f) override {
    texts.push_back(f->str());
  }
  std::vector<json> records() const {
    std::vector<json> out;
    for (const auto& t : texts) out.push_back(json::parse(t));  // throws on a malformed frame
    return out;
  }
  // Parses everything received again on each call and keeps arrival order, so back() is the latest
  // record of that type and at(0) the first since clear().
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> out;
    for (auto& r : records())
      if (r["type"] == type) out.push_back(r);
    return out;
  }
  void clear() { texts.clear(); }
};

// Builds a fresh hub for each test. The hub's clock is a lambda that reads now on each call, so
// adding to now moves the hub's time at once and no test has to sleep.
class HubTest : public ::testing::Test {
 protected:
  // In milliseconds: StatsFields adds 4'500 and reads an uptime of 4 seconds.
  std::int64_t now = 1'700'000'000'000;
  Limits limits;
  std::unique_ptr<Hub> hub;

  // Replaces the hub along with its rooms, packets and counters. A test that changes limits calls
  // this afterwards and before it connects peers, since the new hub knows nothing of the old one's
  // connections.
  void make() {
    hub = std::make_unique<Hub>(limits, [this] { return now; });
  }
  void SetUp() override {
    // The tests that age packets do so in steps of 30'000, so two steps reach this limit exactly.
    limits.retention_ms = 60'000;
    make();
  }
  Verdict send(Peer& p, const std::string& text) {
    return hub->receive(p, std::make_shared<const std::string>(text));
  }
  Verdict join(Peer& p, const std::string& room, const std::string& nick = "nick") {
    return send(p, json{{"type", "join"}, {"chatHash", room}, {"nick", nick}}.dump());
  }
  // Splices payload_text in as raw text, so a test decides its exact bytes, spacing and escapes
  // included. The room id is not escaped here, so it must not hold quotes, backslashes or control
  // characters; join() has no such limit because it goes through dump().
  Verdict packet(FakePeer& p, const std::string& room, std::uint64_t seq, const std::string& payload_text) {
    return send(p, R"({"type":"packet","chatHash":")" + room + R"(","seq":)" + std::to_string(seq) +
                       R"(,"payload":)" + payload_text + "}");
  }
  // Keeps arrival order, so comparing the result checks order, gaps and duplicates at once.
  static std::vector<std::uint64_t> seqs(const std::vector<json>& packets) {
    std::vector<std::uint64_t> out;
    for (auto& p : packets) out.push_back(p["seq"]);
    return out;
  }
};

const std::string kRoom = "0123456789abcdef";

TEST_F(HubTest, RelaysToTheOtherMembersOnlyWithPayloadBytesUnchanged) {
  FakePeer a, b, other;
  for (auto* p : {&a, &b, &other}) hub->connect(*p);
  join(a, kRoom);
  join(b, kRoom);
  join(other, "fedcba9876543210");
  // Drops the join traffic, so what is counted below comes from the packet alone.
  a.clear(), b.clear(), other.clear();

  // Uneven spacing, escapes left undecoded by the raw string and an inner "type" member: parsing
  // and writing this again would change its bytes, and a careless scan could take the inner type
  // for the record's own.
  const std::string payload = R"({ "iv":"00ff", "ct":"\u00e9\n", "type":"text","x":[1,{"y":null}] })";
  EXPECT_EQ(packet(a, kRoom, 7, payload), Verdict::accepted);

  ASSERT_EQ(b.texts.size(), 1u);
  EXPECT_NE(b.texts[0].find(R"("payload":)" + payload), std::string::npos) << b.texts[0];
  auto r = json::parse(b.texts[0]);
  EXPECT_EQ(r["chatHash"], kRoom);
  EXPECT_EQ(r["seq"], 7);
  // Online counts every connection, including the one in the other room, not just the two members
  // here.
  EXPECT_EQ(r["online"], 3);
  EXPECT_TRUE(a.texts.empty()) << "the sender gets no echo";
  EXPECT_TRUE(other.texts.empty());
}

TEST_F(HubTest, CountsAndNicksInJoinedPeerJoinedAndPeerLeft) {
  FakePeer a, b, c;
  for (auto* p : {&a, &b, &c}) hub->connect(*p);
  join(a, kRoom, "Anna");
  join(b, kRoom, "Bram");
  join(c, "__presence__", "Cees");

  auto joined_b = b.of_type("joined");
  ASSERT_EQ(joined_b.size(), 1u);
  // The count includes the joiner itself: a and b make 2.
  EXPECT_EQ(joined_b[0]["peers"], 2);
  EXPECT_EQ(joined_b[0]["online"], 3);
  auto pj = a.of_type("peer_joined");
  // One notice, for b: a is not told of its own join, nor of c's join to another room.
  ASSERT_EQ(pj.size(), 1u);
  EXPECT_EQ(pj[0]["peers"], 2);

  // A repeated join is acknowledged but not announced again.
  a.clear();
  // The new nick replaces the old one even though the join is not announced; the peer_left record
  // below shows it.
  join(b, kRoom, "Bram2");
  EXPECT_EQ(b.of_type("joined").back()["peers"], 2);
  EXPECT_TRUE(a.of_type("peer_joined").empty());

  hub->disconnect(b);
  hub->disconnect(b);  // twice is harmless
  auto left = a.of_type("peer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["nick"], "Bram2") << "the nick of the latest join";
  EXPECT_EQ(left[0]["peers"], 1);
  EXPECT_EQ(left[0]["online"], 2);
  EXPECT_TRUE(c.of_type("peer_left").empty()) << "other rooms hear nothing";
  for (auto& r : a.records()) EXPECT_TRUE(r["online"].is_number()) << r;
}

TEST_F(HubTest, ReplaysHeldPacketsInOrderOnEveryJoinButNotToTheirSender) {
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  join(a, kRoom);
  packet(a, kRoom, 1, R"({"iv":"01","ct":"aa","type":"text"})");
  packet(a, kRoom, 2, "{}");
  // The three payloads end in different ways: after a member, empty, and with a space before the
  // brace. The replayed flag has to give valid JSON in each case, or records() throws.
  packet(a, kRoom, 3, R"({"ct":"cc" })");

  // The second pass joins a room b is already in. Replay does not use packets up, and a repeated
  // join gets them all again.
  for (int round = 0; round < 2; ++round) {
    b.clear();
    join(b, kRoom);
    auto recs = b.records();
    // One joined record and three packets.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]["type"], "joined") << "the acknowledgement comes first";
    auto packets = b.of_type("packet");
    EXPECT_EQ(seqs(packets), (std::vector<std::uint64_t>{1, 2, 3}));
    for (auto& p : packets) EXPECT_EQ(p["payload"]["replayed"], true) << p;
    EXPECT_EQ(packets[0]["payload"]["iv"], "01");
    // The empty payload gains exactly one member, the replayed flag.
    EXPECT_EQ(packets[1]["payload"].size(), 1u);
  }
  a.clear();
  join(a, kRoom);
  // All three packets are a's own, so its repeated join brings none of them back.
  EXPECT_TRUE(a.of_type("packet").empty());
}

// A loop's packets reach the store at the end of its round; a join before
// that, in the same round or on another loop, still replays them.
TEST_F(HubTest, AJoinReplaysPacketsSentBeforeItThatAreNotStoredYet) {
  auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>(), c = std::make_shared<FakePeer>();
  for (auto* p : {a.get(), b.get(), c.get()}) hub->connect(*p);
  join(*a, kRoom), join(*b, kRoom);
  auto text = [](std::uint64_t seq) {
    return make_body(R"({"type":"packet","chatHash":")" + kRoom + R"(","seq":)" + std::to_string(seq) +
                     R"(,"payload":{}})");
  };
  auto add = [](std::vector<Received>& round, const std::shared_ptr<FakePeer>& p, Body t) {
    round.push_back(Received{p, parse_record(*t), t, Verdict::accepted, {}});
  };
  // The order within the round is the point: packets 1 and 2 come before c's join and reach it as
  // replays, while packet 3 comes after it and reaches c live. All three belong to one receive()
  // call.
  std::vector<Received> round;
  add(round, a, text(1));
  add(round, b, text(2));
  add(round, c, make_body(json{{"type", "join"}, {"chatHash", kRoom}, {"nick", "c"}}.dump()));
  add(round, a, text(3));
  hub->receive(round);
  for (const Received& r : round) EXPECT_EQ(r.verdict, Verdict::accepted);
  auto got = c->of_type("packet");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(seqs(got), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(got[0]["payload"]["replayed"], true);
  EXPECT_EQ(got[1]["payload"]["replayed"], true);
  EXPECT_FALSE(got[2]["payload"].contains("replayed")) << "sent live once c was in";
  EXPECT_EQ(hub->stored_packets(), 3u);

  // Another loop stops in the middle of its round, its first packet
  // pending, while delivering its second to a room of another shard.
  const std::string other = [] {
    // Tries other-0, other-1 and so on until an id hashes to a different shard than kRoom. The
    // join of d further down has to finish while a delivery in this other room is stalled, so the
    // two rooms must not share a shard.
    for (int i = 0;; ++i) {
      std::string id = "other-" + std::to_string(i);
      if (std::hash<std::string_view>{}(id) % Hub::kShards != std::hash<std::string_view>{}(kRoom) % Hub::kShards)
        return id;
    }
  }();
  // Blocks inside deliver() at its first packet: reached tells the test that it got there, and go
  // lets it continue. Each promise can be used only once, so exactly one packet may ever reach
  // this peer; a second would throw. The early return lets the joined record through.
  struct StallingPeer : FakePeer {
    std::promise<void> reached, go;
    void deliver(const FramePtr& f) override {
      FakePeer::deliver(f);
      if (of_type("packet").empty()) return;
      reached.set_value();
      go.get_future().wait();
    }
  };
  auto stall = std::make_shared<StallingPeer>();
  hub->connect(*stall);
  join(*a, other), join(*stall, other);
  // Packet 4 goes to kRoom and is left pending, then packet 5 blocks in the stalling peer, so
  // receive() cannot return until go is set.
  std::thread loop([&] {
    std::vector<Received> r;
    add(r, a, text(4));
    add(r, a, make_body(R"({"type":"packet","chatHash":")" + other + R"(","seq":5,"payload":{}})"));
    hub->receive(r);
  });
  // From here on packet 4 has been handled but its round has not ended, which is the state in
  // which d must join.
  stall->reached.get_future().wait();
  auto d = std::make_shared<FakePeer>();
  hub->connect(*d);
  join(*d, kRoom);
  // Must come after d's join, or the round could finish first and packet 4 would simply be in the
  // store. It must come before loop.join(), which would otherwise wait forever.
  stall->go.set_value();
  loop.join();
  EXPECT_EQ(seqs(d->of_type("packet")), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // Packets 1 to 4 in kRoom and packet 5 in the other room.
  EXPECT_EQ(hub->stored_packets(), 5u);
}

TEST_F(HubTest, LobbyIsRelayedButNeitherStoredNorCounted) {
  FakePeer a, b, late;
  for (auto* p : {&a, &b, &late}) hub->connect(*p);
  join(a, "__presence__");
  join(b, "__presence__");
  // The clock serves as the sequence number here; it is well below the largest one accepted,
  // 9007199254740991.
  packet(a, "__presence__", now, R"({"pType":"presence","nick":"Anna","bundle":"{}","ts":1})");
  EXPECT_EQ(b.of_type("packet").size(), 1u);
  join(late, "__presence__");
  EXPECT_TRUE(late.of_type("packet").empty());
  EXPECT_EQ(hub->counters().messages, 0u);
  EXPECT_EQ(hub->stored_packets(), 0u);
  // The lobby has three members at this point and still does not count as a chat.
  EXPECT_EQ(hub->chats(), 0u);

  join(a, kRoom);
  packet(a, kRoom, 1, "{}");
  EXPECT_EQ(hub->counters().messages, 1u);
  EXPECT_EQ(hub->chats(), 1u);
}

TEST_F(HubTest, RetentionDropsPacketsAndForgetsEmptyRooms) {
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  join(a, kRoom);
  packet(a, kRoom, 1, "{}");
  now += 30'000;
  packet(a, kRoom, 2, "{}");
  hub->disconnect(a);
  EXPECT_EQ(hub->chats(), 1u) << "a room holding packets still counts";

  now += 30'000;  // packet 1 is exactly retention old
  // No expire() has run yet, so the join itself must leave out what is too old. Packet 1 is 60'000
  // ms old and gone, since an age equal to the retention is already too much; packet 2 is 30'000
  // ms old and stays.
  join(b, kRoom);
  EXPECT_EQ(seqs(b.of_type("packet")), (std::vector<std::uint64_t>{2}));
  hub->disconnect(b);

  // Packet 2 now reaches 60'000 ms as well. With b gone, the room has neither members nor packets
  // after expire(), so it is forgotten and the chat count drops to zero.
  now += 30'000;
  hub->expire();
  EXPECT_EQ(hub->stored_packets(), 0u);
  EXPECT_EQ(hub->chats(), 0u);
  EXPECT_EQ(json::parse(hub->ledger_json())["entries"].size(), 0u);
}

struct BoundCase {
  // Becomes part of the test's name in GoogleTest, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::size_t room_packets, room_bytes, total_packets, total_bytes;
  std::vector<std::uint64_t> room_a, room_b;  // what a late joiner of each room gets
};

// HubTest derives from plain Test, so the parameter comes in through WithParamInterface rather
// than TestWithParam.
class HubBounds : public HubTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(HubBounds, OldestDroppedFirst) {
  const BoundCase& c = GetParam();
  limits.room_packets = c.room_packets;
  limits.room_bytes = c.room_bytes;
  limits.total_packets = c.total_packets;
  limits.total_bytes = c.total_bytes;
  make();
  // s sends everything and is in both rooms. ja and jb join only after the last packet, so
  // whatever they get comes from the store.
  FakePeer s, ja, jb;
  for (auto* p : {&s, &ja, &jb}) hub->connect(*p);
  join(s, "aaaaaaaaaaaaaaaa");
  join(s, "bbbbbbbbbbbbbbbb");
  // Payloads of 10 bytes each: {"x":"12"}
  for (std::uint64_t seq = 1; seq <= 6; ++seq)
    packet(s, seq % 2 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb", seq, R"({"x":"12"})");
  join(ja, "aaaaaaaaaaaaaaaa");
  join(jb, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(seqs(ja.of_type("packet")), c.room_a);
  EXPECT_EQ(seqs(jb.of_type("packet")), c.room_b);
  // The ledger lists just the packets still held, so its length must equal what both late joiners
  // received together.
  EXPECT_EQ(json::parse(hub->ledger_json())["entries"].size(), c.room_a.size() + c.room_b.size());
}

// Odd packets go to room a and even ones to room b, ten bytes each. With room_bytes 25, two fit
// (20) and a third would make 30, so each room keeps its last two. A total of 3 packets leaves 4,
// 5 and 6 across both rooms; a total of 40 bytes leaves 3 to 6. A room bound of 9 is less than one
// payload, so nothing is stored.
INSTANTIATE_TEST_SUITE_P(
    Store, HubBounds,
    ::testing::Values(
        BoundCase{"unbounded", 100, 1000, 100, 1000, {1, 3, 5}, {2, 4, 6}},
        BoundCase{"room_count", 2, 1000, 100, 1000, {3, 5}, {4, 6}},
        BoundCase{"room_bytes", 100, 25, 100, 1000, {3, 5}, {4, 6}},
        BoundCase{"total_count", 100, 1000, 3, 1000, {5}, {4, 6}},
        BoundCase{"total_bytes", 100, 1000, 100, 40, {3, 5}, {4, 6}},
        BoundCase{"larger_than_a_room", 100, 9, 100, 1000, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HubTest, PacketTooLargeToStoreIsStillDelivered) {
  // One byte less than the payload sent below, which is ten bytes long.
  limits.room_bytes = 9;
  make();
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  join(a, kRoom), join(b, kRoom);
  b.clear();
  packet(a, kRoom, 1, R"({"x":"12"})");
  EXPECT_EQ(b.of_type("packet").size(), 1u);
  EXPECT_EQ(hub->stored_packets(), 0u);
}

TEST_F(HubTest, LedgerIsNewestFirstWithADigestOfTheRoomId) {
  FakePeer a;
  hub->connect(a);
  // Markup plus characters of two, three and four UTF-8 bytes: the digest is taken over the raw
  // bytes of the id, and none of them show up in the ledger.
  const std::string odd = "<b>é€😀abcdefghijk</b>";
  join(a, kRoom), join(a, odd), join(a, "short");
  packet(a, kRoom, 1, R"({"ct":"abcd"})");
  // Gives each packet its own timestamp, so newest first has only one possible order.
  now += 5;
  packet(a, odd, 2, "{}");
  now += 5;
  packet(a, "short", 3, "{}");
  auto ledger = json::parse(hub->ledger_json());
  EXPECT_EQ(ledger["ok"], true);
  auto& e = ledger["entries"];
  ASSERT_EQ(e.size(), 3u);
  // The first 12 hex digits of SHA-256("velocrin-ledger-v1:" + room id).
  EXPECT_EQ(e[0]["chatHash"], "b105e7f4b31c…");
  EXPECT_EQ(e[1]["chatHash"], "f62a6aa344bf…");
  EXPECT_EQ(e[2]["chatHash"], "1a83786f0d37…");
  EXPECT_EQ(e[2]["seq"], 1);
  // Counts the payload alone, not the whole frame: {"ct":"abcd"} is 13 bytes.
  EXPECT_EQ(e[2]["bytes"], 13);
  EXPECT_EQ(e[2]["timestamp"], now - 10);
  EXPECT_EQ(e[0]["timestamp"], now);
  EXPECT_EQ(ledger_tag(kRoom), "1a83786f0d37");
}

TEST_F(HubTest, KeepsOnlyThePayloadOfAFrameMostlyMadeOfIgnoredMembers) {
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  join(a, kRoom), join(b, kRoom);
  // bodies_bytes() is a free function rather than a count kept by this hub, so the test compares
  // against a starting value instead of expecting an absolute one.
  const std::size_t before = bodies_bytes();
  {
    const std::string padded = R"({"type":"packet","chatHash":")" + kRoom + R"(","seq":1,"payload":{"ct":"ab"},"pad":")" +
                               std::string(1 << 20, 'x') + R"("})";
    // The body is a temporary and the peers keep only text, so once this statement ends the hub
    // alone can still hold any of it. Storing a view into the frame would keep more than 1 MiB
    // alive for an 11-byte payload.
    EXPECT_EQ(hub->receive(a, make_body(padded)), Verdict::accepted);
  }
  EXPECT_EQ(hub->stored_bytes(), 11u);
  EXPECT_LT(bodies_bytes() - before, 64u) << "the stored packet must not pin the whole frame";
  FakePeer late;
  hub->connect(late);
  join(late, kRoom);
  ASSERT_EQ(late.of_type("packet").size(), 1u);
  EXPECT_EQ(late.of_type("packet")[0]["payload"], json::parse(R"({"ct":"ab","replayed":true})"));
  EXPECT_EQ(b.of_type("packet").at(0)["payload"], json::parse(R"({"ct":"ab"})"));
}

// A frame's own text sits inside it up to a size and beside it past that;
// either way every receiver gets the whole record, and its payload is the
// sender's bytes, not a copy, live and replayed.
TEST_F(HubTest, FramesAreWholeForEveryRoomIdAndShareThePayload) {
  // Holds the frames themselves, unlike FakePeer, because the test needs the address of each
  // payload and not just its text.
  struct Keeper : Peer {
    std::vector<FramePtr> frames;
    void deliver(const FramePtr& f) override { frames.push_back(f); }
  };
  const std::string ct(1 << 20, 'z');
  // The length limit applies to the decoded id: the last two ids are accepted although their JSON
  // form is two and six times as long. They make the frame's own text grow past the size that fits
  // inside it.
  const std::vector<std::string> rooms = {
      "r",
      std::string(kMaxRoomIdBytes, 'a'),
      std::string(kMaxRoomIdBytes, '"'),     // two bytes each as JSON
      std::string(kMaxRoomIdBytes, '\x01'),  // six bytes each as JSON
  };
  for (const std::string& room : rooms) {
    SCOPED_TRACE(json(room).dump());
    make();
    FakePeer a;
    Keeper b, late;
    hub->connect(a), hub->connect(b), hub->connect(late);
    join(a, room), join(b, room);
    b.frames.clear();
    // Built by hand because packet() does not escape the room id. The sequence number is the
    // largest accepted, so the frame text has its full length too. Keeping sent alive makes the
    // address checks below meaningful.
    const Body sent = make_body(R"({"type":"packet","chatHash":)" + json(room).dump() +
                                R"(,"seq":9007199254740991,"payload":{"ct":")" + ct + R"("}})");
    ASSERT_EQ(hub->receive(a, sent), Verdict::accepted);
    join(late, room);
    ASSERT_EQ(b.frames.size(), 2u) << "the packet, then peer_joined";
    ASSERT_EQ(late.frames.size(), 2u) << "joined, then the replay";
    // The live frame as b got it, and the replayed one that followed joined at the late peer.
    for (const FramePtr& f : {b.frames[0], late.frames[1]}) {
      const json j = json::parse(f->str());
      EXPECT_EQ(j["type"], "packet");
      EXPECT_EQ(j["chatHash"], room);
      EXPECT_EQ(j["seq"], 9007199254740991u);
      EXPECT_EQ(j["payload"]["ct"], ct);
      EXPECT_EQ(j["online"], 3);
      // The payload view must start and end within the buffer of the sent body, which shows that
      // it was not copied.
      EXPECT_GE(f->body().data(), sent->data());
      EXPECT_LE(f->body().data() + f->body().size(), sent->data() + sent->size());
    }
    // The sent body holds no such flag, so the replay adds it outside the shared bytes, and the
    // live frame stays free of it.
    EXPECT_EQ(json::parse(late.frames[1]->str())["payload"]["replayed"], true);
    EXPECT_FALSE(json::parse(b.frames[0]->str())["payload"].contains("replayed"));
  }
}

TEST_F(HubTest, LobbyJoinsAndLeavesAreNotAnnounced) {
  // Created at full size, so no peer moves in memory while it is connected.
  std::vector<FakePeer> lobby(4);
  for (auto& p : lobby) hub->connect(p), join(p, "__presence__");
  FakePeer conv_a, conv_b;
  hub->connect(conv_a), hub->connect(conv_b);
  join(conv_a, kRoom), join(conv_b, kRoom);
  hub->disconnect(lobby[3]);
  hub->disconnect(conv_b);
  // lobby[3] has left, so only the other three could have heard of it.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lobby[i].of_type("peer_joined").empty()) << i;
    EXPECT_TRUE(lobby[i].of_type("peer_left").empty()) << i;
    EXPECT_EQ(lobby[i].of_type("joined").size(), 1u);
  }
  EXPECT_EQ(conv_a.of_type("peer_joined").size(), 1u) << "conversation rooms still hear them";
  EXPECT_EQ(conv_a.of_type("peer_left").size(), 1u);
}

TEST_F(HubTest, StatsFields) {
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  // Two connections but one chat, as the lobby is not counted.
  join(a, kRoom), join(b, "__presence__");
  packet(a, kRoom, 1, "{}");
  send(a, "not json");
  // 4.5 seconds are reported as 4: uptime is cut to whole seconds.
  now += 4'500;
  auto s = json::parse(hub->stats_json());
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["online"], 2);
  EXPECT_EQ(s["messages"], 1);
  EXPECT_EQ(s["chats"], 1);
  EXPECT_EQ(s["uptime_s"], 4);
  EXPECT_EQ(s["dropped"], 1);
}

TEST_F(HubTest, RateLimitRefusesBeyondTheBurstAndRecovers) {
  limits.rate = 2;
  limits.burst = 3;
  make();
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  // A join costs a token as well. Of a's burst of 3 this takes one, and packets 1 and 2 take the
  // rest. The join of b does not draw on a's tokens.
  join(a, kRoom);
  join(b, kRoom);
  a.clear();
  EXPECT_EQ(packet(a, kRoom, 1, "{}"), Verdict::accepted);
  EXPECT_EQ(packet(a, kRoom, 2, "{}"), Verdict::accepted);
  // The clock stands still through this loop, so no token comes back and all seven packets are
  // refused.
  for (std::uint64_t seq = 3; seq < 10; ++seq) EXPECT_EQ(packet(a, kRoom, seq, "{}"), Verdict::rate_limited);
  auto errors = a.of_type("error");
  ASSERT_EQ(errors.size(), 1u) << "one notice for the whole stretch";
  EXPECT_EQ(errors[0]["error"], "rate_limited");
  // Half a second at 2 tokens a second gives exactly one, which packet 10 spends and packet 11
  // then lacks.
  now += 500;  // one token back
  EXPECT_EQ(packet(a, kRoom, 10, "{}"), Verdict::accepted);
  EXPECT_EQ(packet(a, kRoom, 11, "{}"), Verdict::rate_limited);
  EXPECT_EQ(seqs(b.of_type("packet")), (std::vector<std::uint64_t>{1, 2, 10}));
}

TEST_F(HubTest, RoomLimitAndMembershipRequiredToSend) {
  limits.max_rooms = 2;
  make();
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  EXPECT_EQ(join(a, "r1"), Verdict::accepted);
  EXPECT_EQ(join(a, "r2"), Verdict::accepted);
  EXPECT_EQ(join(a, "r3"), Verdict::too_many_rooms);
  EXPECT_EQ(join(a, "r1"), Verdict::accepted) << "a room already joined is no new room";
  EXPECT_EQ(a.of_type("error").at(0)["error"], "too_many_rooms");
  // Puts someone in r3 who would notice if a's packet got through.
  join(b, "r3");
  b.clear();
  EXPECT_EQ(packet(a, "r3", 1, "{}"), Verdict::not_joined);
  EXPECT_TRUE(b.texts.empty());
  EXPECT_EQ(hub->stored_packets(), 0u);
}

TEST_F(HubTest, BadRecordsAreAnsweredAndChangeNothing) {
  FakePeer a, b;
  hub->connect(a), hub->connect(b);
  join(a, kRoom), join(b, kRoom);
  a.clear(), b.clear();
  // Most entries are a valid record with a single fault. The sequence numbers test the edges:
  // 1e400 does not fit a double, the twenty nines do not fit 64 bits, and 9007199254740992 is one
  // more than the largest accepted. A repeated member, text after the closing brace and a room id
  // of 200 bytes are refused as well.
  const std::vector<std::string> bad = {
      "", "not json", "[1,2]", "42", R"({"type":"packet")",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":1,"payload":"{}"})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":"1","payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":1e400,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":99999999999999999999,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":9007199254740992,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":-1,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":1.5,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":1})",
      R"({"type":"packet","chatHash":7,"seq":1,"payload":{}})",
      R"({"type":"packet","chatHash":"","seq":1,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","chatHash":"x","seq":1,"payload":{}})",
      R"({"type":"join","chatHash":"0123456789abcdef"})",
      R"({"type":"join","chatHash":"0123456789abcdef","nick":null})",
      R"({"type":"leave","chatHash":"0123456789abcdef"})",
      R"({"chatHash":"0123456789abcdef","seq":1,"payload":{}})",
      R"({"type":"packet","chatHash":"0123456789abcdef","seq":1,"payload":{}} x)",
      R"({"type":"join","chatHash":")" + std::string(200, 'a') + R"(","nick":"n"})",
  };
  for (const auto& text : bad) {
    // Cleared for each record, so the checks below mean exactly one answer per bad record.
    a.clear();
    EXPECT_EQ(send(a, text), Verdict::bad_record) << text;
    ASSERT_EQ(a.texts.size(), 1u) << text;
    EXPECT_EQ(a.of_type("error").at(0)["error"], "bad_record");
  }
  // Takes no content at all: a binary message is refused whatever it holds, and it adds the extra
  // one to the dropped count below.
  EXPECT_EQ(hub->receive_binary(a), Verdict::bad_record);
  EXPECT_TRUE(b.texts.empty());
  EXPECT_EQ(hub->counters().dropped, bad.size() + 1);
  EXPECT_EQ(hub->stored_packets(), 0u);
  // Bad records do not cost a its connection or its membership; the next good packet goes through
  // as usual.
  EXPECT_EQ(packet(a, kRoom, 1, "{}"), Verdict::accepted);
  EXPECT_EQ(b.of_type("packet").size(), 1u);
}

}  // namespace
