// The JSON scanner, client record checks and flag parsing of the relay.
#include <array>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address.h"
#include "json_scan.h"
#include "options.h"
#include "protocol.h"
#include "replies.h"

using namespace velocrin::relay;

namespace {

// Feeds literal text to the relay's parsers and compares what comes back, with no sockets and no
// state shared between tests, so they can run in any order. The scanner returns an object's
// members as raw text or fails with a reason. String decoding and record parsing are checked for
// turning such text into typed values. Address keys, the online tail and command-line limits are
// checked the same way, mostly as tables of input and expected output. Rejection tests also
// require a non-empty reason, since a bare failure would tell the caller nothing.
TEST(JsonScan, AcceptsValidObjectsAndKeepsRawMemberText) {
  std::string err;
  auto obj = scan_object(R"(  {"a" : [1, -2.5e+3, true, false, null, "x\"\\\/\b\f\n\r\t\u00E9"], "b":{"c":{}} , "d":"" } )", err);
  ASSERT_TRUE(obj) << err;
  ASSERT_EQ(obj->members.size(), 3u);
  EXPECT_EQ(obj->members[0].key, R"("a")");
  EXPECT_EQ(obj->members[0].kind, JsonKind::array);
  EXPECT_EQ(obj->members[1].value, R"({"c":{}})");
  EXPECT_EQ(obj->members[1].members, 1u);
  EXPECT_EQ(obj->members[2].value, R"("")");
}

TEST(JsonScan, RejectsEverythingThatIsNotOneObject) {
  // The cases run from wrong top-level values and truncated input through stray commas, JSON's
  // number grammar (no leading zero, no bare point, no plus sign) and misspelt literals to bad
  // escapes, a raw control byte and text after the closing brace.
  const std::vector<std::string> bad = {
      "", "   ", "[]", "\"s\"", "1", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":1 \"b\":2}",
      "{a:1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":-}", "{\"a\":1e}", "{\"a\":+1}",
      "{\"a\":tru}", "{\"a\":nul}", "{\"a\":NaN}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12g4\"}",
      "{\"a\":\"unterminated}", std::string("{\"a\":\"ctl\x01\"}"), "{\"a\":1}{}", "{\"a\":[1,2}",
      "{\"a\":[1,]}",
  };
  for (const auto& text : bad) {
    // Declared inside the loop so that a reason left by an earlier case cannot satisfy the check
    // below.
    std::string err;
    EXPECT_FALSE(scan_object(text, err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

TEST(JsonScan, DepthIsBoundedSoDeepNestingCannotExhaustTheStack) {
  std::string err;
  // The outer object takes one level itself, so kMaxJsonDepth - 1 arrays inside it land exactly on
  // the limit.
  std::string ok = "{\"a\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_TRUE(scan_object(ok, err)) << err;
  // The brackets balance, so depth is the only ground for refusing this text, as the exact reason
  // below confirms.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(scan_object(deep, err));
  EXPECT_EQ(err, "nested too deeply");
}

TEST(JsonStrings, DecodeEncodeAndPrefix) {
  // The last two escapes are a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, one
  // character of four UTF-8 bytes.
  EXPECT_EQ(decode_string(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")"), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(decode_string(R"("\ud83d")")) << "lone high surrogate";
  EXPECT_FALSE(decode_string(R"("\ude00x")")) << "lone low surrogate";
  // Here an escape does follow the high surrogate, but U+0041 is no low surrogate, so the pair is
  // still broken.
  EXPECT_FALSE(decode_string(R"("\ud83d\u0041")"));
  std::string out;
  append_json_string(out, std::string("q\"b\\\x01\n\xC3\xA9", 8));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\u0001\\u000a\xC3\xA9\"");
  EXPECT_EQ(decode_string(out), std::string("q\"b\\\x01\n\xC3\xA9", 8));
  EXPECT_EQ(utf8_prefix("abc", 12), "abc");
  // The limit counts characters, not bytes: the three kept take 2 + 3 + 4 = 9 bytes, and only the
  // z is cut.
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonScan, KeepsOnlyTheNamedMembersEachAtMostTwice) {
  std::string wide = R"({"type":"packet","a":1,"type":"x","b":[2],"type":"y","seq":3)";
  for (int i = 0; i < 1000; ++i) wide += R"(,"m":0)";
  wide += "}";
  std::string err;
  // Names are given without quotes although the kept keys carry them. The third "type" and all
  // 1000 "m" members are scanned but not stored, so a wide object cannot make the result grow with
  // it.
  auto obj = scan_object(wide, err, {"type", "seq"});
  ASSERT_TRUE(obj) << err;
  std::vector<std::string_view> keys;
  for (const auto& m : obj->members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{R"("type")", R"("type")", R"("seq")"}));
  EXPECT_FALSE(scan_object(wide + "x", err, {"type"})) << "the rest is still checked";
  // Two kept copies are enough to show a duplicate, so a third nick changes nothing in the
  // verdict.
  auto dup = parse_record(R"({"type":"join","chatHash":"r","nick":"a","nick":"b","nick":"c"})");
  ASSERT_TRUE(std::get_if<BadRecord>(&dup));
  EXPECT_EQ(std::get<BadRecord>(dup).reason, "duplicate field");
}

TEST(Addresses, PerAddressAndPerPrefixKeys) {
  // An address counts as itself (IPv4) or its /64, its network as its /24 or /48.
  const std::vector<std::array<std::string, 3>> cases = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"192.0.3.7", "192.0.3.7", "192.0.3.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8:1::/48"},
      {"2001:db8:2::1", "2001:db8:2:0::/64", "2001:db8:2::/48"},
      {"fe80::1%eth0", "fe80:0:0:0::/64", "fe80:0:0::/48"},
      {"::1", "0:0:0:0::/64", "0:0:0::/48"},
      {"?", "?", "?"},
  };
  for (const auto& [in, address, prefix] : cases) {
    EXPECT_EQ(address_key(in), address) << in;
    EXPECT_EQ(prefix_key(in), prefix) << in;
  }
}

TEST(ClientRecords, JoinAndPacketFields) {
  // The unknown member "extra" is ignored rather than refused, and the nick arrives decoded.
  auto j = parse_record(R"({"type":"join","chatHash":"__presence__","nick":"Vos \u00e9","extra":[1]})");
  auto* join = std::get_if<JoinRecord>(&j);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->room, "__presence__");
  EXPECT_EQ(join->nick, "Vos \xC3\xA9");

  // The seq is 2^53 - 1, the largest value accepted here, up to which a double holds every integer
  // exactly.
  std::string frame = R"({"type":"packet","chatHash":"0123456789abcdef","seq":9007199254740991,"payload":{"iv":"00"}})";
  auto p = parse_record(frame);
  auto* pkt = std::get_if<PacketRecord>(&p);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->seq, kMaxSeq);
  EXPECT_EQ(pkt->payload, R"({"iv":"00"})");
  // Because the payload points into frame, frame must outlive the record.
  EXPECT_EQ(pkt->payload.data(), frame.data() + frame.find("{\"iv\"")) << "a view, not a copy";
  EXPECT_FALSE(pkt->payload_empty);
  // The space inside the braces matters: emptiness must not depend on the text being exactly {}. A
  // seq of 0 is valid too.
  auto e = parse_record(R"({"type":"packet","chatHash":"r","seq":0,"payload":{ }})");
  ASSERT_TRUE(std::get_if<PacketRecord>(&e));
  EXPECT_TRUE(std::get<PacketRecord>(e).payload_empty);
}


TEST(Replies, OnlineTailOfEveryWidth) {
  const std::vector<std::pair<std::size_t, std::string_view>> cases = {
      {0, R"(,"online":0})"},
      {10'000, R"(,"online":10000})"},
      {SIZE_MAX, R"(,"online":18446744073709551615})"},
  };
  for (const auto& [online, text] : cases) EXPECT_EQ(std::string_view(replies::online_tail(online)), text);
}

TEST(Flags, ParsesEveryLimitAndRejectsNonsense) {
  // Values may follow a flag as the next argument or after an equals sign, and 1M and 1MiB mean
  // the same size.
  auto p = parse_options({"--listen", "::1", "--port=9000", "--retention", "250ms", "--max-frame", "64k",
                          "--max-rooms", "3", "--max-connections", "10", "--max-per-address", "2", "--rate",
                          "2.5", "--burst", "4", "--room-bytes", "1M", "--room-packets", "5", "--total-bytes",
                          "2M", "--total-packets", "6", "--queue-bytes", "1MiB", "--queue-frames", "7", "--threads", "3", "--quiet"});
  ASSERT_TRUE(p.options) << p.error;
  const Options& o = *p.options;
  EXPECT_EQ(o.listen, "::1");
  EXPECT_EQ(o.port, 9000);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.threads, 3u);
  const Limits& l = o.limits;
  EXPECT_EQ(l.retention_ms, 250);
  EXPECT_EQ(l.max_frame, 64u * 1024);
  EXPECT_EQ(l.max_rooms, 3u);
  EXPECT_EQ(l.max_connections, 10u);
  EXPECT_EQ(l.max_per_address, 2u);
  EXPECT_DOUBLE_EQ(l.rate, 2.5);
  EXPECT_DOUBLE_EQ(l.burst, 4);
  EXPECT_EQ(l.room_bytes, kMiB);
  EXPECT_EQ(l.room_packets, 5u);
  EXPECT_EQ(l.total_bytes, 2 * kMiB);
  EXPECT_EQ(l.total_packets, 6u);
  EXPECT_EQ(l.queue_bytes, kMiB);
  EXPECT_EQ(l.queue_frames, 7u);

  // 600M passes because it lies above the store's 512M; the 256M among the bad cases below does
  // not.
  auto n = parse_options({"--memory", "600M", "--message-time", "30s", "--request-time", "2s", "--max-pending", "9",
                          "--max-pending-per-address", "3", "--max-connections", "100", "--send-buffer", "64k"});
  ASSERT_TRUE(n.options) << n.error;
  EXPECT_EQ(n.options->limits.memory, 600 * kMiB);
  EXPECT_EQ(n.options->limits.message_time_ms, 30'000);
  EXPECT_EQ(n.options->limits.request_time_ms, 2'000);
  EXPECT_EQ(n.options->limits.max_pending, 9u);
  EXPECT_EQ(n.options->limits.max_pending_per_address, 3u);
  EXPECT_EQ(n.options->limits.send_buffer, 64u * 1024);
  auto k = parse_options({"--send-buffer", "0", "--queue-bytes", "1"});
  ASSERT_TRUE(k.options) << "0 leaves the buffer to the kernel, whatever the queue bound: " << k.error;
  EXPECT_EQ(k.options->limits.send_buffer, 0u);
  auto q = parse_options({"--max-connections", "100"});
  ASSERT_TRUE(q.options);
  EXPECT_EQ(q.options->limits.max_pending, 25u) << "a quarter of the connections by default";

  auto d = parse_options({});
  ASSERT_TRUE(d.options);
  EXPECT_EQ(d.options->listen, "127.0.0.1");
  EXPECT_EQ(d.options->port, 8080);
  EXPECT_EQ(d.options->limits.retention_ms, 300'000);
  EXPECT_EQ(d.options->limits.max_frame, 32 * kMiB);

  EXPECT_TRUE(parse_options({"--help"}).help);
  // Some rows sit just past a bound: 65536 is one more than a 16-bit port can hold. In the last
  // row 8G is above twice 2G, so the rule tying the queue to the send buffer is not what refuses
  // it.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"}, {"--port", "65536"}, {"--port", "-1"}, {"--port", "80x"}, {"--retention", "5 minutes"},
      {"--retention", "-5"}, {"--max-frame", "12q"}, {"--max-frame", "10"}, {"--rate", "0"}, {"--burst", "0.5"},
      {"--max-rooms", "two"}, {"--frobnicate"}, {"--listen="}, {"--threads", "0"},
      {"--memory", "256M"} /* not above the store's 512M */, {"--message-time", "0"}, {"--request-time", "soon"},
      {"--queue-bytes", "512k"} /* not above twice the default send buffer */, {"--send-buffer", "2G", "--queue-bytes", "8G"},
  };
  // Each row needs at least one argument, since args[0] labels a failure.
  for (const auto& args : bad) {
    auto r = parse_options(args);
    EXPECT_FALSE(r.options) << args[0];
    EXPECT_FALSE(r.error.empty()) << args[0];
  }
}

TEST(Flags, DurationsAndSizes) {
  // A bare number counts as seconds, so 300 becomes 300'000 ms, whereas a bare size further down
  // counts as bytes.
  EXPECT_EQ(parse_duration_ms("300"), 300'000);
  EXPECT_EQ(parse_duration_ms("1.5s"), 1'500);
  EXPECT_EQ(parse_duration_ms("5m"), 300'000);
  EXPECT_EQ(parse_duration_ms("2h"), 7'200'000);
  EXPECT_FALSE(parse_duration_ms("5d"));
  EXPECT_FALSE(parse_duration_ms(""));
  EXPECT_EQ(parse_size("32M"), 32u * 1024 * 1024);
  EXPECT_EQ(parse_size("1G"), 1024u * 1024 * 1024);
  EXPECT_EQ(parse_size("100"), 100u);
  EXPECT_FALSE(parse_size("1T"));
}

}  // namespace
