/*
 * Turns a Redis address given as text into an endpoint, or into a reason for refusing it. A unix
 * path is handled first and returns early. A TCP address is cut from the right, database, then
 * port, so that the host is what remains.
 */
#include "redis_url.h"

#include <charconv>

namespace velocrin::relay {
namespace {

// The whole text must be a number: "80x", "" and a value too large for an int all fail. A minus
// sign is accepted, so callers check the range themselves.
bool parse_int(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<RedisEndpoint> parse_redis_url(std::string_view url, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<RedisEndpoint> {
    if (error) *error = why;
    return std::nullopt;
  };
  RedisEndpoint e;
  if (url.starts_with("unix:")) {
    std::string_view rest = url.substr(5);
    if (auto q = rest.find("?db="); q != std::string_view::npos) {
      if (!parse_int(rest.substr(q + 4), e.db) || e.db < 0) return fail("bad database number");
      rest = rest.substr(0, q);
    }
    if (rest.empty() || rest.front() != '/') return fail("a unix socket needs an absolute path: unix:/path");
    e.unix_path = rest;
    return e;
  }
  if (!url.starts_with("redis://")) return fail("expected redis://host:port[/db] or unix:/path");
  std::string_view rest = url.substr(8);
  // Looked for before anything is cut off, so an '@' in any part is refused.
  if (rest.find('@') != std::string_view::npos)
    return fail("no password in the URL: use --redis-password-file or VELOCRIN_REDIS_PASSWORD");
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    // A bare trailing slash keeps database 0.
    if (!db.empty() && (!parse_int(db, e.db) || e.db < 0)) return fail("bad database number");
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {  // [v6]:port
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("bad IPv6 address");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("bad host");
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    // The colon stays on `rest` in both forms: "[::1]:6380" leaves host "::1" and rest ":6380". A
    // colon with no digits after it is therefore a bad port, not the default.
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    int port = 0;
    if (!parse_int(rest.substr(1), port) || port < 1 || port > 65535) return fail("bad port");
    e.port = static_cast<std::uint16_t>(port);
  }
  if (host.empty()) return fail("missing host");
  e.host = host;
  return e;
}

}  // namespace velocrin::relay
