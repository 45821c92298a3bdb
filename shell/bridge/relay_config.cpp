/*
 * Relay addresses are judged here and the relay record is put together for the document. Both
 * checks strip the scheme and share check_after_scheme, which splits off host, port and path and
 * differs per caller only in the host rule. An empty optional means accepted; otherwise it holds
 * the text for the user. relay_config writes out the endpoints it is given without checking them,
 * so checking comes before.
 */
#include "bridge/relay_config.h"

#include <algorithm>

#include "bridge/build_settings.h"

namespace velocrin {
namespace {

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::size_t kOnionHostLetters = 56;

// Compares ASCII ranges directly, so the result does not depend on the locale as std::isalnum's
// does.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A DNS name or dotted IPv4 address: labels of letters, digits and inner
// hyphens, joined by single dots.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // An empty label covers a leading, doubled or trailing dot: for "example." the last round
    // starts at the end of the text and finds nothing there.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ipv6_literal(std::string_view host) {
  // The shortest literal is "[::]", four characters. Beyond the brackets only the alphabet and the
  // presence of a colon are judged, not the grouping.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  }) && inner.find(':') != std::string_view::npos;
}

bool is_port(std::string_view port) {
  // Refusing a leading zero rules out both 0 and 080. Five digits at most keep std::stoi within
  // 99999, so it cannot overflow and throw.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(port)) <= 65535;
}

// Path and query: printable ASCII that a URL carries unescaped. A fragment
// is refused, as a WebSocket address cannot have one.
bool is_path(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != '/' && rest.front() != '?') return false;
  // The percent sign is not listed, so "/a%20b" passes where "/a b" does not.
  constexpr std::string_view kRefused = " \"<>\\^`{|}#";
  return std::all_of(rest.begin(), rest.end(),
                     [&](char c) { return c > 0x20 && c < 0x7f && kRefused.find(c) == std::string_view::npos; });
}

// Checks what follows the scheme: host, port, path. `host_ok` judges the host.
template <class HostCheck>
std::optional<std::string> check_after_scheme(std::string_view rest, HostCheck host_ok, const char* host_rule) {
  // "example.org:8080/ws?x=1" splits into "example.org:8080" and "/ws?x=1". A '#' ahead of any
  // slash stays in the first part and fails the port or host check.
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view host = authority, port;
  std::size_t colon = authority.rfind(':');
  // A colon with a ']' after it belongs to the IPv6 address. "[::1]" is therefore all host, while
  // "[::1]:9000" splits at its last colon. A colon with nothing behind it fails as an empty port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!is_port(port)) return std::string("de poort is geen getal van 1 tot 65535");
  }
  if (!host_ok(host)) return std::string(host_rule);
  if (!is_path(tail)) return std::string("het pad bevat een teken dat een WebSocket-adres niet mag hebben");
  return std::nullopt;
}

}  // namespace

RelayEndpoints build_relay_endpoints() { return {std::string(kBuildRelayUrl), std::string(kBuildRelayOnion)}; }

std::optional<std::string> check_relay_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return "het adres is langer dan 2048 tekens";
  std::string_view rest;
  // substr clamps its length, so an address shorter than the scheme just compares unequal.
  if (url.substr(0, 6) == "wss://")
    rest = url.substr(6);
  else if (url.substr(0, 5) == "ws://")
    rest = url.substr(5);
  else
    return "het adres begint niet met ws:// of wss://";
  return check_after_scheme(
      rest, [](std::string_view h) { return is_host_name(h) || is_ipv6_literal(h); },
      "de host ontbreekt of is geen geldige naam of IP-adres");
}

std::optional<std::string> check_relay_onion(std::string_view url) {
  if (url.empty()) return std::nullopt;
  if (url.substr(0, 5) != "ws://") return "het onion-adres begint niet met ws://";
  return check_after_scheme(
      url.substr(5),
      [](std::string_view h) {
        constexpr std::string_view kSuffix = ".onion";
        // The size, 56 + 6 = 62, is tested first because substr(56) throws on a shorter host. An
        // exact size also refuses a subdomain in front.
        if (h.size() != kOnionHostLetters + kSuffix.size() || h.substr(kOnionHostLetters) != kSuffix) return false;
        return std::all_of(h.begin(), h.begin() + kOnionHostLetters,
                           [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
      },
      "de host is geen onion-adres van 56 tekens (a-z, 2-7) gevolgd door .onion");
}

Outcome relay_config(const RelayEndpoints& relay) {
  // The ordered type keeps the members as inserted; without an onion endpoint its member is still
  // present, as an empty string.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["relay_url"] = relay.url;
  record["relay_onion"] = relay.onion;
  record["version"] = kBuildVersion;
  record["app_identifier"] = kBuildAppId;
  return Outcome::result(std::move(record));
}

}  // namespace velocrin
