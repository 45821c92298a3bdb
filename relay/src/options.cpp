/*
 * Turns the command line into Options, or into an error text or a request for help.
 * parse_options() looks each valued flag up in a table of setters, which use the small parsers
 * above it and write into one local Options. Limits that depend on one another are compared after
 * the last argument, so the order of their flags does not matter. The result's options are set
 * only when all checks have passed. Separately, origin_allowed() applies the finished origin list
 * to one origin.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

namespace velocrin::relay {
namespace {

// Reads a leading number and reports in used how many characters it took, so the caller can read a
// unit after it: 250ms gives 250 and a used of 3. The first character must be a digit, which keeps
// out signs, .5, inf and nan; an exponent such as 1e3 is accepted.
std::optional<double> parse_number(const std::string& t, std::size_t& used) {
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])))) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || !std::isfinite(v) || v < 0) return std::nullopt;
  used = static_cast<std::size_t>(ptr - t.data());
  return v;
}

// Takes whole numbers only: the conversion must reach the end of the text, so 10k and 1.5 fail,
// and so do a minus sign, an empty text and a number beyond 64 bits.
std::optional<std::uint64_t> parse_count(const std::string& t) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

}  // namespace

// A bare number is in seconds: 300 gives 300000, 1.5m gives 90000. Zero passes, and less than half
// a millisecond rounds to it, so a caller that needs more than zero checks for itself.
std::optional<std::int64_t> parse_duration_ms(const std::string& text) {
  std::size_t used = 0;
  auto v = parse_number(text, used);
  if (!v) return std::nullopt;
  std::string unit = text.substr(used);
  double scale = 0;
  if (unit.empty() || unit == "s") scale = 1000;
  else if (unit == "ms") scale = 1;
  else if (unit == "m" || unit == "min") scale = 60'000;
  else if (unit == "h") scale = 3'600'000;
  else return std::nullopt;
  double ms = *v * scale;
  // Far inside the range of the 64-bit result, so llround() cannot overflow, and low enough that a
  // double still holds whole numbers exactly.
  if (ms > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(ms));
}

// Units are powers of 1024, and a bare number is in bytes: 64k gives 65536, 1.5k gives 1536. Here
// m is MiB, while for a duration it is minutes.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t used = 0;
  auto v = parse_number(text, used);
  if (!v) return std::nullopt;
  std::string unit = text.substr(used);
  double scale = 0;
  if (unit.empty()) scale = 1;
  else if (unit == "k" || unit == "K" || unit == "KiB") scale = 1024.0;
  else if (unit == "m" || unit == "M" || unit == "MiB") scale = 1024.0 * 1024;
  else if (unit == "g" || unit == "G" || unit == "GiB") scale = 1024.0 * 1024 * 1024;
  else return std::nullopt;
  double bytes = *v * scale;
  if (bytes > 1e15) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(bytes));
}

// hardware_concurrency() may return 0 when the count is unknown; the lower bound makes that one
// thread.
std::size_t default_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// The defaults are plain text here and do not follow the values in the code: a changed default,
// flag or unit has to be changed here too.
std::string usage() {
  return R"(Usage: velocrin-relay [flags]

Relays WebSocket packets between the sockets of a room, keeps each room's
packets for a while and replays them to sockets that join, and answers
GET /health, /api/stats and /api/ledger on the same port.

  --listen ADDR          address to bind (default 127.0.0.1; 0.0.0.0 or :: for all)
  --port N               TCP port (default 8080)
  --threads N            event loops, each on its own thread (default one per core, at most 8)
  --retention TIME       how long packets are kept: 300, 300s, 5m, 250ms (default 5m)
  --max-frame SIZE       largest incoming message: 1048576, 64k, 32M (default 32M)
  --max-rooms N          rooms one socket may join (default 32)
  --max-connections N    open connections in all (default 10000)
  --max-per-address N    open connections from one IPv4 address or IPv6 /64 (default 256)
  --max-per-prefix N     open connections from one IPv4 /24 or IPv6 /48 (default 1024)
  --max-pending N        connections still in their HTTP request or handshake
                         (default a quarter of --max-connections)
  --max-pending-per-address N
                         the same from one IPv4 address or IPv6 /64 (default 16)
  --max-pending-per-prefix N
                         the same from one IPv4 /24 or IPv6 /48 (default 64)
  --request-time TIME    time for a request's head and the handshake (default 5s)
  --rate N               frames per second one socket may send, sustained (default 50)
  --burst N              frames one socket may send at once (default 200)
  --room-bytes SIZE      stored payload bytes per room (default 64M)
  --room-packets N       stored packets per room (default 1000)
  --total-bytes SIZE     stored payload bytes in all (default 512M)
  --total-packets N      stored packets in all (default 20000)
  --queue-bytes SIZE     unsent bytes after which a socket is closed, those the
                         kernel holds for it included (default 128M)
  --queue-frames N       unsent messages after which a socket is closed (default 8192)
  --send-buffer SIZE     kernel send buffer asked for each socket; the kernel
                         doubles it (default 256k; 0 leaves it to the kernel)
  --memory SIZE          message bytes held in all: being received, stored and
                         waiting to be sent; beyond it connections are closed,
                         unfinished messages first (default 1G, above --total-bytes)
  --message-time TIME    time for one incoming message to arrive whole (default 2m)
  --redis URL            share rooms with other nodes through Redis:
                         redis://host[:port][/db] or unix:/path[?db=N];
                         one server, or any server of a Redis Cluster
  --redis-password-file FILE
                         Redis password, first line of FILE (else the
                         environment variable VELOCRIN_REDIS_PASSWORD)
  --node-id ID           this node's name in Redis (default host name and pid)
  --allow-origin ORIGIN  also let web pages of ORIGIN open a WebSocket, for
                         instance https://chat.example.org; repeatable; * for
                         any (default only the app's own: velocrin://app and
                         pages served from localhost, 127.0.0.1 or [::1])
  --quiet                no line per connect and close (errors are still logged)
  --help                 this text
)";
}

// Origins given by flag add to the built-in ones and do not replace them. A listed origin must
// match to the letter, scheme and port included; the star works only as a whole entry.
bool origin_allowed(std::string_view origin, const Options& o) {
  for (const std::string& allowed : o.allow_origins)
    if (allowed == "*" || allowed == origin) return true;
  if (origin == "velocrin://app") return true;
  // A document served from loopback is the app's offline copy or a
  // developer's; a page from elsewhere cannot claim a loopback origin.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) != scheme) continue;
    std::string_view host = origin.substr(scheme.size());
    for (std::string_view loopback : {"localhost", "127.0.0.1", "[::1]"}) {
      if (host.substr(0, loopback.size()) != loopback) continue;
      // What follows the loopback name decides: it must be empty or a port. localhost.example.org
      // leaves .example.org and is refused, localhost:8080 leaves :8080 and passes.
      const std::string_view port = host.substr(loopback.size());
      if (port.empty()) return true;
      if (port[0] == ':' && port.size() > 1 && port.size() <= 6 &&
          std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return true;
    }
  }
  return false;
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions out;
  Options o;
  Limits& l = o.limits;
  // The makers here return a setter bound to one field of o. The setters hold references, so o
  // must stay in place for as long as the table is used. A setter that returns false has left its
  // field as it was.
  auto count_into = [](std::size_t& dst) {
    return [&dst](const std::string& v) {
      auto n = parse_count(v);
      if (!n) return false;
      dst = static_cast<std::size_t>(*n);
      return true;
    };
  };
  auto size_into = [](std::size_t& dst) {
    return [&dst](const std::string& v) {
      auto n = parse_size(v);
      if (!n) return false;
      dst = static_cast<std::size_t>(*n);
      return true;
    };
  };
  auto duration_into = [](std::int64_t& dst) {
    return [&dst](const std::string& v) {
      auto ms = parse_duration_ms(v);
      if (!ms) return false;
      dst = *ms;
      return true;
    };
  };
  std::string redis_error;
  auto positive_into = [](double& dst) {
    return [&dst](const std::string& v) {
      std::size_t used = 0;
      auto n = parse_number(v, used);
      // The whole text must be the number, so a unit is refused, while a fraction such as 0.5 is
      // accepted.
      if (!n || used != v.size() || *n <= 0) return false;
      dst = *n;
      return true;
    };
  };
  const std::map<std::string, std::function<bool(const std::string&)>> valued = {
      {"--listen", [&](const std::string& v) { o.listen = v; return !v.empty(); }},
      {"--port", [&](const std::string& v) {
         auto n = parse_count(v);
         // Checked before the cast, which would otherwise wrap 65536 to 0. Port 0 itself passes.
         if (!n || *n > 65535) return false;
         o.port = static_cast<std::uint16_t>(*n);
         return true;
       }},
      {"--retention", duration_into(l.retention_ms)},
      {"--message-time", duration_into(l.message_time_ms)},
      {"--request-time", duration_into(l.request_time_ms)},
      {"--threads", [&](const std::string& v) {
         auto n = parse_count(v);
         if (!n || *n < 1 || *n > 256) return false;
         o.threads = static_cast<std::size_t>(*n);
         return true;
       }},
      {"--max-frame", size_into(l.max_frame)},
      {"--max-rooms", count_into(l.max_rooms)},
      {"--max-connections", count_into(l.max_connections)},
      {"--max-per-address", count_into(l.max_per_address)},
      {"--max-pending", count_into(l.max_pending)},
      {"--max-pending-per-address", count_into(l.max_pending_per_address)},
      {"--max-per-prefix", count_into(l.max_per_prefix)},
      {"--max-pending-per-prefix", count_into(l.max_pending_per_prefix)},
      {"--rate", positive_into(l.rate)},
      {"--burst", positive_into(l.burst)},
      {"--room-bytes", size_into(l.room_bytes)},
      {"--room-packets", count_into(l.room_packets)},
      {"--total-bytes", size_into(l.total_bytes)},
      {"--total-packets", count_into(l.total_packets)},
      {"--queue-bytes", size_into(l.queue_bytes)},
      {"--queue-frames", count_into(l.queue_frames)},
      {"--send-buffer", size_into(l.send_buffer)},
      {"--memory", size_into(l.memory)},
      {"--redis", [&](const std::string& v) {
         std::string why;
         o.redis = parse_redis_url(v, &why);
         if (!o.redis) redis_error = why;
         return o.redis.has_value();
       }},
      {"--allow-origin", [&](const std::string& v) { o.allow_origins.push_back(v); return !v.empty(); }},
      {"--redis-password-file", [&](const std::string& v) { o.redis_password_file = v; return !v.empty(); }},
      {"--node-id", [&](const std::string& v) {
         o.node_id = v;
         return !v.empty() && v.size() <= 128 &&
                std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isgraph(c) && c != '/'; });
       }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // The first = splits, so the value may hold more of them: --redis=unix:/path?db=2 gives
    // unix:/path?db=2. Without an = the value stays unset, which sends the code below to the next
    // argument.
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "--help" || flag == "-h") {
      // Ends the parse with neither options nor an error set, so the caller has to test help
      // first. A bad flag before --help is reported instead.
      out.help = true;
      return out;
    }
    if (flag == "--quiet") {
      o.quiet = true;
      continue;
    }
    auto it = valued.find(flag);
    if (it == valued.end()) {
      out.error = "unknown flag " + flag;
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = flag + " needs a value";
        return out;
      }
      // The next argument is taken as the value whatever it looks like, a flag included, and the
      // loop then steps over it.
      value = args[++i];
    }
    if (!it->second(*value)) {
      out.error = "invalid value for " + flag + ": " + *value;
      // A failing setter ends the parse, so a reason found here belongs to this flag. The message
      // then gives the reason and leaves out the value.
      if (!redis_error.empty()) out.error = "invalid value for " + flag + ": " + redis_error;
      return out;
    }
  }
  if (l.max_frame < 1024) {
    out.error = "--max-frame must be at least 1k";
    return out;
  }
  if (l.burst < 1) {
    out.error = "--burst must be at least 1";
    return out;
  }
  // The memory bound counts stored payloads together with messages being received and waiting to
  // be sent, so a full store must leave room for those.
  if (l.memory <= l.total_bytes) {
    out.error = "--memory must be larger than --total-bytes";
    return out;
  }
  if (l.send_buffer > 1024 * kMiB) {
    out.error = "--send-buffer must be at most 1G";
    return out;
  }
  // A reader that reads has its send buffer in flight: a bound below that
  // would close every reader on a slow path.
  if (l.queue_bytes <= 2 * l.send_buffer) {
    // With a send buffer of 256k, a queue of 512k ends here and 513k passes. With 0 for the send
    // buffer, any queue above 0 passes.
    out.error = "--queue-bytes must be larger than twice --send-buffer";
    return out;
  }
  if (l.message_time_ms <= 0 || l.request_time_ms <= 0) {
    out.error = "--message-time and --request-time must be more than 0";
    return out;
  }
  // 0 stands for not set, and asking for 0 gives the same. It is worked out after the loop because
  // --max-connections may come late: 10000 gives 2500, while 3 gives 0, raised to 1.
  if (l.max_pending == 0) l.max_pending = std::max<std::size_t>(1, l.max_connections / 4);
  out.options = o;
  return out;
}

}  // namespace velocrin::relay
