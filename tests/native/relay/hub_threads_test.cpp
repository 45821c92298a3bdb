// The in-process store under many loops at once: eight threads hand it
// rounds of records for rooms spread over every shard, while the bounds in
// all drop other threads' packets and rooms left empty are forgotten from
// wherever the drop happened. What comes out must be what one loop would
// have made of the same records. Run under the sanitizer builds too.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hub_broker.h"
#include "protocol.h"

using namespace velocrin::relay;
using nlohmann::json;

namespace {

constexpr std::size_t kThreads = 8;
constexpr std::size_t kPeersPerThread = 16;
constexpr std::size_t kRooms = 96;
constexpr std::size_t kRounds = 40;

// Frames come from every thread that handles a record of one of its rooms.
struct SharedPeer : Peer {
  std::mutex m;
  // (room, sender, n) of every live packet, in arrival order.
  std::vector<std::tuple<std::string, int, int>> packets;
  void deliver(const FramePtr& f) override {
    const json j = json::parse(f->str());  // throws on a malformed frame
    if (j["type"] != "packet") return;
    std::lock_guard<std::mutex> lock(m);
    packets.emplace_back(j["chatHash"], j["payload"]["from"], j["payload"]["n"]);
  }
};

std::string room_name(std::size_t k) { return "room-" + std::to_string(k); }

// Every payload has the same size, so the byte bound is a count too.
std::string payload(std::size_t from, std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, R"({"from":%4zu,"n":%4zu})", from, n);
  return buf;
}
const std::size_t kPayloadBytes = payload(0, 0).size();

Body join_text(const std::string& room) {
  return make_body(json{{"type", "join"}, {"chatHash", room}, {"nick", "n"}}.dump());
}
Body packet_text(const std::string& room, std::size_t seq, std::size_t from) {
  return make_body(R"({"type":"packet","chatHash":")" + room + R"(","seq":)" + std::to_string(seq) +
                   R"(,"payload":)" + payload(from, seq) + "}");
}

void add(std::vector<Received>& round, const std::shared_ptr<SharedPeer>& p, Body text) {
  round.push_back(Received{p, parse_record(*text), text, Verdict::accepted, {}});
}

json answer(Broker& b, bool ledger) {
  std::string text;
  auto done = [&](std::string t) { text = std::move(t); };
  ledger ? b.ledger(done) : b.stats(done);
  return json::parse(text);
}

struct Bound {
  const char* name;
  std::size_t total_packets;
  std::size_t total_bytes;
  std::size_t held;  // what stays held once every thread is done
};

class HubThreads : public ::testing::TestWithParam<Bound> {};

TEST_P(HubThreads, ManyLoopsKeepTheCountsBoundsAndOrderOfOne) {
  const Bound& bound = GetParam();
  Limits limits;
  limits.rate = 1e9;
  limits.burst = 1e9;
  limits.retention_ms = 60'000;
  limits.total_packets = bound.total_packets;
  limits.total_bytes = bound.total_bytes;
  std::atomic<std::int64_t> wall{1'700'000'000'000};
  HubBroker hub(limits, [&] { return wall.load(); });

  // Peer (t, i) is on thread t and in two rooms; most rooms have members of
  // several threads.
  std::vector<std::shared_ptr<SharedPeer>> peers;
  std::vector<std::array<std::size_t, 2>> rooms_of;
  for (std::size_t q = 0; q < kThreads * kPeersPerThread; ++q) {
    peers.push_back(std::make_shared<SharedPeer>());
    const std::size_t first = (q * 5) % kRooms;
    rooms_of.push_back({first, (first + 1 + q % kPeersPerThread) % kRooms});
  }
  std::vector<std::size_t> members(kRooms);
  for (auto& rs : rooms_of)
    for (std::size_t k : rs) ++members[k];

  std::barrier sync(kThreads + 1);
  std::atomic<bool> sending{true};
  std::atomic<std::size_t> refused{0};
  auto loop = [&](std::size_t t) {
    auto mine = [&](const std::function<void(std::size_t q, std::vector<Received>&)>& each) {
      std::vector<Received> round;
      for (std::size_t i = 0; i < kPeersPerThread; ++i) each(t * kPeersPerThread + i, round);
      return round;
    };
    for (std::size_t i = 0; i < kPeersPerThread; ++i) hub.connect(*peers[t * kPeersPerThread + i], [](std::size_t) {});
    auto joins = mine([&](std::size_t q, std::vector<Received>& r) {
      for (std::size_t k : rooms_of[q]) add(r, peers[q], join_text(room_name(k)));
    });
    hub.receive(joins);
    sync.arrive_and_wait();
    for (std::size_t n = 0; n < kRounds; ++n) {
      auto round = mine([&](std::size_t q, std::vector<Received>& r) {
        for (std::size_t k : rooms_of[q]) add(r, peers[q], packet_text(room_name(k), n, q));
      });
      // A passer-by leaves a room holding one packet only: a drop on any
      // thread empties it, and it must then be forgotten.
      auto passer = std::make_shared<SharedPeer>();
      hub.connect(*passer, [](std::size_t) {});
      const std::string own = "passer-" + std::to_string(t) + "-" + std::to_string(n);
      add(round, passer, join_text(own));
      add(round, passer, packet_text(own, n, 9999));
      hub.receive(round);
      for (const Received& r : round) refused += r.verdict != Verdict::accepted;
      hub.disconnect(*passer);
    }
    sync.arrive_and_wait();
    sync.arrive_and_wait();  // the main thread looks at the state meanwhile
    for (std::size_t i = 0; i < kPeersPerThread; ++i) hub.disconnect(*peers[t * kPeersPerThread + i]);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) threads.emplace_back(loop, t);

  sync.arrive_and_wait();
  // Meanwhile the bounds hold at every moment, and the ledger is one
  // consistent view, newest first, while the clock moves on.
  std::thread watcher([&] {
    while (sending) {
      wall += 1;
      const json stats = answer(hub, false);
      EXPECT_LE(stats["stored"].get<std::size_t>(), bound.total_packets);
      EXPECT_LE(stats["stored_bytes"].get<std::size_t>(), bound.total_bytes);
      const json ledger = answer(hub, true);
      EXPECT_LE(ledger["entries"].size(), bound.total_packets);
      for (std::size_t e = 1; e < ledger["entries"].size(); ++e)
        ASSERT_GE(ledger["entries"][e - 1]["timestamp"].get<std::int64_t>(),
                  ledger["entries"][e]["timestamp"].get<std::int64_t>());
    }
  });
  sync.arrive_and_wait();
  sending = false;
  watcher.join();

  EXPECT_EQ(refused.load(), 0u);
  const std::size_t sent = kThreads * kPeersPerThread * 2 * kRounds + kThreads * kRounds;
  json stats = answer(hub, false);
  EXPECT_EQ(stats["online"], kThreads * kPeersPerThread);
  EXPECT_EQ(stats["messages"], sent);
  EXPECT_EQ(stats["stored"], bound.held);
  EXPECT_EQ(stats["stored_bytes"], bound.held * kPayloadBytes);
  json ledger = answer(hub, true);
  ASSERT_EQ(ledger["entries"].size(), bound.held);
  std::set<std::string> holding;
  for (const json& e : ledger["entries"]) {
    EXPECT_EQ(e["bytes"], kPayloadBytes);
    holding.insert(e["chatHash"].get<std::string>().substr(0, kLedgerTagChars));
  }
  std::set<std::string> passers_holding = holding;
  for (std::size_t k = 0; k < kRooms; ++k) passers_holding.erase(ledger_tag(room_name(k)));
  // The member rooms, and of the passers' rooms those that still hold a
  // packet; the others are forgotten.
  EXPECT_EQ(stats["chats"], kRooms + passers_holding.size());
  EXPECT_GT(passers_holding.size(), 0u);
  EXPECT_LT(passers_holding.size(), kThreads * kRounds);

  // Each member got every other member's packets of its rooms, each
  // sender's in the order it sent them, and never its own.
  for (std::size_t q = 0; q < peers.size(); ++q) {
    std::size_t expected = 0;
    for (std::size_t k : rooms_of[q]) expected += (members[k] - 1) * kRounds;
    std::map<std::pair<std::string, int>, int> last;
    for (auto& [room, from, n] : peers[q]->packets) {
      EXPECT_NE(from, static_cast<int>(q));
      auto [it, fresh] = last.emplace(std::pair{room, from}, n);
      if (!fresh) {
        EXPECT_EQ(n, it->second + 1) << "peer " << q << " from " << from;
      }
      it->second = n;
    }
    EXPECT_EQ(peers[q]->packets.size(), expected) << "peer " << q;
  }

  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  // With everyone gone a room is counted while it holds a packet, and only then.
  stats = answer(hub, false);
  EXPECT_EQ(stats["online"], 0);
  EXPECT_EQ(stats["stored"], bound.held);
  EXPECT_EQ(stats["chats"], holding.size());
  wall += limits.retention_ms + 1;
  hub.sweep();
  stats = answer(hub, false);
  EXPECT_EQ(stats["stored"], 0);
  EXPECT_EQ(stats["stored_bytes"], 0);
  EXPECT_EQ(stats["chats"], 0);
}

INSTANTIATE_TEST_SUITE_P(InAll, HubThreads,
                         ::testing::Values(Bound{"ByPackets", 300, 512 * kMiB, 300},
                                           Bound{"ByBytes", 20000, 200 * kPayloadBytes + kPayloadBytes / 2, 200}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
