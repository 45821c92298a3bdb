// Where a relay node finds Redis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velocrin::relay {

struct RedisEndpoint {
  std::string host;  // empty for a unix socket
  std::uint16_t port = 6379;
  std::string unix_path;
  int db = 0;
  std::string password;  // never from the URL
};

// "redis://host[:port][/db]" or "unix:/path[?db=N]". A password in the URL is
// refused: it would show in the process list.
std::optional<RedisEndpoint> parse_redis_url(std::string_view url, std::string* error);

}  // namespace velocrin::relay
