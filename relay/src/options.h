// Command-line flags of velocrin-relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis_url.h"
#include "relay_limits.h"

namespace velocrin::relay {

// Event loops when --threads is not given: one per core, at most 8. The
// hub is shared by every loop, and past 8 loops a relay on one machine
// delivers no more packets, each at more CPU.
std::size_t default_threads();

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8080;
  bool quiet = false;  // no connect/close lines, errors still logged
  std::size_t threads = default_threads();  // event loops; connections are spread over them
  Limits limits;
  // With Redis the rooms are shared by every node on it.
  std::optional<RedisEndpoint> redis;
  std::string redis_password_file;  // read at start; else VELOCRIN_REDIS_PASSWORD
  std::string node_id;              // default: host name and pid
  // Origins beside the app's own that may open a WebSocket; "*" for any.
  std::vector<std::string> allow_origins;
};

struct ParsedOptions {
  std::optional<Options> options;  // empty when help was asked or on error
  std::string error;               // set on a bad flag
  bool help = false;
};

ParsedOptions parse_options(const std::vector<std::string>& args);

// Whether a browser page of `origin` may open a WebSocket: the app's own
// scheme, a document served from this machine's loopback host, and the
// origins of --allow-origin. A client that sends no Origin is no page.
bool origin_allowed(std::string_view origin, const Options& o);
std::string usage();

// "300", "300s", "5m", "250ms" -> milliseconds.
std::optional<std::int64_t> parse_duration_ms(const std::string& text);
// "1048576", "64k", "32M", "1G" (binary multiples) -> bytes.
std::optional<std::uint64_t> parse_size(const std::string& text);

}  // namespace velocrin::relay
