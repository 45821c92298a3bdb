#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace velocrin::relay {

namespace {

// The address's bytes, IPv4 (also IPv4-mapped) as 4, IPv6 as 16; 0 for text
// that is no address.
std::size_t address_bytes(std::string_view address, std::array<unsigned char, 16>& b) {
  const std::string text(address.substr(0, address.find('%')));  // a zone index is no part of the block
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return 0;
  const bool v4_mapped = b[10] == 0xFF && b[11] == 0xFF &&
                         std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  if (!v4_mapped) return 16;
  std::copy(b.begin() + 12, b.end(), b.begin());
  return 4;
}

// The first `groups` 16-bit groups of an IPv6 address, as "a:b:c::/bits".
std::string ipv6_block(const std::array<unsigned char, 16>& b, int groups) {
  std::string out;
  for (int i = 0; i < groups; ++i) {
    char g[8];
    std::snprintf(g, sizeof g, "%x:", b[2 * i] << 8 | b[2 * i + 1]);
    out += g;
  }
  return out + ":/" + std::to_string(groups * 16);
}

}  // namespace

std::string address_key(std::string_view address) {
  std::array<unsigned char, 16> b{};
  char out[16];
  switch (address_bytes(address, b)) {
    case 4: std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]); return out;
    case 16: return ipv6_block(b, 4);
    default: return std::string(address);
  }
}

std::string prefix_key(std::string_view address) {
  std::array<unsigned char, 16> b{};
  char out[20];
  switch (address_bytes(address, b)) {
    case 4: std::snprintf(out, sizeof out, "%u.%u.%u.0/24", b[0], b[1], b[2]); return out;
    case 16: return ipv6_block(b, 3);
    default: return std::string(address);
  }
}

}  // namespace velocrin::relay
