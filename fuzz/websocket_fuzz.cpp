// The relay's frame reader on what a client sends after the handshake
// (frames, masked or not, fragments, control frames, garbage). Every message
// it yields goes to the hub, whose frames are checked. What it reads must
// not depend on how the bytes were split between reads, nor on where it
// was asked to stop: the input read whole and read in small pieces, with
// pauses after some messages, gives the same messages, pings, close and
// fault. Beast's server side, set up as the relay used to set it up, reads
// the same bytes as a second opinion: every message both read is the same.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "frame_check.h"
#include "hub.h"
#include "ws_frames.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace velocrin;
using namespace velocrin::relay;

namespace {

constexpr char kHandshake[] =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

struct Message {
  bool text;
  std::string bytes;
  bool operator==(const Message& o) const { return text == o.text && bytes == o.bytes; }
};

// What one reading gave, in order.
struct Reading : FrameSink {
  std::vector<Message> messages;
  std::vector<std::string> pings;
  int close = -1;
  WsFault fault = WsFault::none;
  // Every few messages it asks the reader to stop, and the rest is fed again.
  std::size_t pause_every = 0;
  bool on_message(bool is_text, std::string text) override {
    messages.push_back({is_text, std::move(text)});
    return pause_every == 0 || messages.size() % pause_every != 0;
  }
  void on_ping(std::string_view payload) override { pings.emplace_back(payload); }
  void on_close(std::uint16_t code, std::string_view) override { close = code; }
};

Reading read_in_pieces(const std::uint8_t* data, std::size_t size, std::size_t piece, std::size_t max,
                       std::size_t pause_every) {
  std::vector<char> bytes(data, data + size);
  FrameReader reader(max);
  Reading out;
  out.pause_every = pause_every;
  for (std::size_t at = 0; at < size && !reader.closed();) {
    const std::size_t n = std::min(piece, size - at);
    std::size_t used = 0;
    out.fault = reader.feed(bytes.data() + at, n, out, used);
    FUZZ_CHECK(used <= n);
    FUZZ_CHECK(used == n || out.fault != WsFault::none || (out.pause_every && out.messages.size() % out.pause_every == 0));
    at += out.fault == WsFault::none ? used : n;
    FUZZ_CHECK(reader.holding() <= 2 * max + 64);
  }
  return out;
}

std::vector<Message> read_with_beast(const std::uint8_t* data, std::size_t size, std::size_t max) {
  beast::net::io_context ioc;
  beast::test::stream remote(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(remote);
  ws.next_layer().append(kHandshake);
  ws.next_layer().append(beast::string_view(reinterpret_cast<const char*>(data), size));
  ws.next_layer().close_remote();
  ws.read_message_max(max);
  beast::error_code ec;
  ws.accept(ec);
  FUZZ_CHECK(!ec);
  std::vector<Message> out;
  for (int message = 0; message < 64; ++message) {
    beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) break;
    out.push_back({ws.got_text(), beast::buffers_to_string(in.data())});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Limits limits;
  // A small bound too, so that the fuzzer reaches it.
  const std::size_t max = size % 2 ? limits.max_frame : 256;
  const Reading whole = read_in_pieces(data, size, size + 1, max, 0);
  const Reading pieces = read_in_pieces(data, size, 1 + size % 7, max, 1 + size % 3);
  FUZZ_CHECK(whole.messages == pieces.messages);
  FUZZ_CHECK(whole.pings == pieces.pings);
  FUZZ_CHECK(whole.close == pieces.close);
  FUZZ_CHECK(whole.fault == pieces.fault);
  FUZZ_CHECK(whole.close < 0 || whole.fault == WsFault::none);

  const std::vector<Message> beast = read_with_beast(data, size, max);
  for (std::size_t i = 0; i < std::min(beast.size(), whole.messages.size()); ++i)
    FUZZ_CHECK(beast[i] == whole.messages[i]);

  std::int64_t now = 1'700'000'000'000;
  Hub hub(limits, [&now] { return now; });
  fuzz::Senders senders;
  fuzz::CheckingPeer listener(hub, senders);
  fuzz::CheckingPeer peer(hub, senders);
  hub.connect(peer);
  hub.connect(listener);
  const std::string join = R"({"type":"join","chatHash":"a","nick":"x"})";
  hub.receive(listener, senders.keep(join, listener));
  for (const std::string& p : whole.pings) FUZZ_CHECK(p.size() <= 125);
  for (const Message& m : whole.messages) {
    if (!m.text) {
      hub.receive_binary(peer);
      continue;
    }
    FUZZ_CHECK(fuzz::valid_utf8(m.bytes));
    hub.receive(peer, senders.keep(m.bytes, peer));
  }
  hub.disconnect(peer);
  fuzz::check_store(hub, limits, now);
  return 0;
}
