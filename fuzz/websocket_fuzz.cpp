// Beast's WebSocket server side on an in-memory stream, set up as the relay
// sets it up, after a fixed handshake: the input is what the client sends
// next (frames, masked or not, fragments, control frames, garbage). Every
// message it yields goes to the hub, whose frames are checked.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "frame_check.h"
#include "hub.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Limits limits;
  std::int64_t now = 1'700'000'000'000;
  Hub hub(limits, [&now] { return now; });
  fuzz::Senders senders;
  fuzz::CheckingPeer listener(hub, senders);
  fuzz::CheckingPeer peer(hub, senders);

  beast::net::io_context ioc;
  beast::test::stream remote(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(remote);
  ws.next_layer().append(kHandshake);
  ws.next_layer().append(beast::string_view(reinterpret_cast<const char*>(data), size));
  ws.next_layer().close_remote();

  ws.read_message_max(limits.max_frame);
  beast::error_code ec;
  ws.accept(ec);
  FUZZ_CHECK(!ec);
  hub.connect(peer);
  hub.connect(listener);
  const std::string join = R"({"type":"join","chatHash":"a","nick":"x"})";
  hub.receive(listener, senders.keep(join, listener));

  for (int message = 0; message < 64; ++message) {
    beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) break;
    if (!ws.got_text()) {
      hub.receive_binary(peer);
      continue;
    }
    std::string text = beast::buffers_to_string(in.data());
    FUZZ_CHECK(fuzz::utf8_but_for_its_end(text));
    hub.receive(peer, senders.keep(std::move(text), peer));
  }
  hub.disconnect(peer);
  fuzz::check_store(hub, limits, now);
  return 0;
}
