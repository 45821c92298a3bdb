// The relay's plain HTTP answers, called directly: no socket, the hub of a
// Context that no loop runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_session.h"

using namespace velocrin::relay;
using nlohmann::json;

namespace {

// Drops each frame it is handed, because these tests read the hub only through HTTP answers.
struct SilentPeer : Peer {
  void deliver(const FramePtr&) override {}
};

// Builds a header-less request (11 is Beast's way of writing HTTP/1.1) and hands it to
// http_answer. The target goes in as written, query string included, so the "?x=1" case tests the
// path matching itself.
http::response<http::string_body> ask(Context& ctx, http::verb method, const std::string& target) {
  http::request<http::string_body> req{method, target, 11};
  return http_answer(req, ctx);
}

TEST(HttpAnswer, PathsMethodsAndHeaders) {
  net::io_context home;
  Context ctx(Options{}, home);
  struct Case {
    http::verb method;
    const char* target;
    http::status status;
    // An empty string means the header must be absent, since Beast's operator[] gives an empty
    // value for a missing field.
    const char* allow;  // the Allow or Access-Control-Allow-Methods header, if any
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/health", http::status::ok, ""},
      {http::verb::head, "/api/stats", http::status::ok, ""},
      {http::verb::get, "/api/stats?x=1", http::status::ok, ""},
      {http::verb::get, "/", http::status::not_found, ""},
      {http::verb::get, "/api/stats/x", http::status::not_found, ""},
      {http::verb::options, "/unknown", http::status::not_found, ""},
      {http::verb::post, "/api/ledger", http::status::method_not_allowed, "GET, HEAD, OPTIONS"},
      {http::verb::options, "/api/ledger", http::status::no_content, "GET, HEAD, OPTIONS"},
  };
  for (const Case& c : cases) {
    auto res = ask(ctx, c.method, c.target);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    // A 204 answer to OPTIONS names the methods in Access-Control-Allow-Methods, while a 405 names
    // them in Allow. Picking the header by status lets one column cover both.
    const auto allow = c.status == http::status::no_content ? res[http::field::access_control_allow_methods]
                                                           : res[http::field::allow];
    EXPECT_EQ(std::string(allow), c.allow);
  }
  EXPECT_EQ(ask(ctx, http::verb::get, "/health").body(), "ok\n");
}

TEST(HttpAnswer, StatsAndLedgerComeFromTheHub) {
  net::io_context home;
  Context ctx(Options{}, home);
  auto a = std::make_shared<SilentPeer>();
  ctx.broker().connect(*a, [](std::size_t) {});
  // Both records travel in one round, the join first, because a packet is accepted only from a
  // member of its room.
  std::vector<Received> round;
  for (const char* text : {R"({"type":"join","chatHash":"0123456789abcdef","nick":"n"})",
                           R"({"type":"packet","chatHash":"0123456789abcdef","seq":4,"payload":{"ct":"ab"}})"}) {
    Body frame = make_body(std::string(text));
    round.push_back(Received{a, parse_record(*frame), frame, Verdict::accepted, {}});
  }
  ctx.broker().receive(round);
  auto stats = json::parse(ask(ctx, http::verb::get, "/api/stats").body());
  // Only the packet counts as a message; the join before it does not.
  EXPECT_EQ(stats["messages"], 1);
  EXPECT_EQ(stats["online"], 1);
  auto ledger = ask(ctx, http::verb::get, "/api/ledger");
  EXPECT_EQ(ledger[http::field::content_type], "application/json");
  auto entries = json::parse(ledger.body())["entries"];
  ASSERT_EQ(entries.size(), 1u);
  // The ledger shows twelve hex digits of a digest and an ellipsis, never the room id itself.
  EXPECT_EQ(entries[0]["chatHash"], "1a83786f0d37…");
  EXPECT_EQ(entries[0]["seq"], 4);
  ctx.broker().disconnect(*a);
}

}  // namespace
