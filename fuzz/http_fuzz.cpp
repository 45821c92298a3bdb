// Beast's HTTP request parser with the relay's limits, fed in chunks of a
// size the input picks; a request it completes that asks for an upgrade
// gets the relay's handshake answer, checked against Beast's, any other
// gets the relay's own answer.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "context.h"
#include "http_session.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The relay's bounds on one request.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

// One relay state for every input: a loop that never runs, rooms in memory.
velocrin::relay::Context& relay() {
  static beast::net::io_context home;
  static velocrin::relay::Context ctx(velocrin::relay::Options{}, home);
  return ctx;
}

void answer(const http::request<http::string_body>& req) {
  auto res = velocrin::relay::http_answer(req, relay());
  const unsigned status = res.result_int();
  FUZZ_CHECK(status == 200 || status == 204 || status == 404 || status == 405);
  if (status == 200 && res[http::field::content_type] == "application/json")
    FUZZ_CHECK(nlohmann::json::accept(res.body()));
}

// The relay's answer is HTTP, and it accepts only what Beast's handshake
// accepts too (it is stricter about the key's size), with the same key.
void handshake(http::request<http::string_body> req) {
  const velocrin::relay::Upgrade ours = velocrin::relay::upgrade_answer(req);
  FUZZ_CHECK(ours.answer.rfind("HTTP/1.1 ", 0) == 0);
  FUZZ_CHECK((ours.answer.rfind("HTTP/1.1 101 ", 0) == 0) == !ours.refusal);
  beast::net::io_context ioc;
  beast::test::stream remote(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(remote);
  beast::error_code ec;
  ws.accept(req, ec);
  const std::string answer(remote.str());
  FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0);
  FUZZ_CHECK((answer.rfind("HTTP/1.1 101 ", 0) == 0) == !ec);
  if (ours.refusal) return;
  FUZZ_CHECK(!ec);
  auto accept_of = [](const std::string& text) {
    const auto at = text.find("Sec-WebSocket-Accept: ");
    return at == std::string::npos ? std::string() : text.substr(at + 22, 28);
  };
  FUZZ_CHECK(!accept_of(ours.answer).empty() && accept_of(ours.answer) == accept_of(answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  beast::net::io_context ioc;
  beast::test::stream in(ioc, beast::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  in.read_size(1 + data[0] % 64);
  beast::test::stream remote(ioc);
  in.connect(remote);
  in.close_remote();

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  beast::flat_buffer buffer;
  beast::error_code ec;
  http::read(in, buffer, parser, ec);
  if (ec) {
    FUZZ_CHECK(!parser.is_done());
    return 0;
  }
  FUZZ_CHECK(parser.is_done());
  http::request<http::string_body> req = parser.release();
  FUZZ_CHECK(req.body().size() <= kBodyLimit);
  if (websocket::is_upgrade(req))
    handshake(std::move(req));
  else
    answer(req);
  return 0;
}
