// A test's relay nodes on Redis, driven without sockets: made on the
// fixture's endpoint and waited for, and records handed to them as a
// connection's loop would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "redis_broker.h"
#include "redis_support.h"

namespace velocrin::relay::testing {

class RedisNodes : public ::testing::Test {
 protected:
  Limits limits;

  // The server the nodes are given.
  virtual RedisEndpoint endpoint() const = 0;

  std::unique_ptr<RedisBroker> node(const std::string& id, BrokerEvents events = {}) {
    auto b = std::make_unique<RedisBroker>(limits, endpoint(), id, std::move(events));
    b->start();
    for (int i = 0; i < 500 && !b->healthy(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(b->healthy()) << id;
    return b;
  }
  static Verdict send(RedisBroker& b, Peer& p, const json& j) {
    auto t = text(j);
    return b.receive_record(p, parse_record(*t), t, nullptr);
  }
  static void join(RedisBroker& b, TestPeer& p, const std::string& room, std::size_t nth = 1) {
    ASSERT_EQ(send(b, p, {{"type", "join"}, {"chatHash", room}, {"nick", "n"}}), Verdict::accepted);
    ASSERT_EQ(p.wait_for("joined", nth, 10s).size(), nth) << room;
  }
  static void packet(RedisBroker& b, Peer& p, const std::string& room, std::uint64_t seq) {
    ASSERT_EQ(send(b, p, {{"type", "packet"}, {"chatHash", room}, {"seq", seq}, {"payload", {{"ct", "00"}}}}),
              Verdict::accepted);
  }
  static std::vector<std::uint64_t> seqs(const std::vector<json>& packets) {
    std::vector<std::uint64_t> out;
    for (auto& p : packets) out.push_back(p["seq"]);
    return out;
  }
};

}  // namespace velocrin::relay::testing
