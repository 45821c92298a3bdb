#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace velocrin::relay {

std::string address_key(std::string_view address) {
  const std::string text(address.substr(0, address.find('%')));  // a zone index is no part of the block
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return text;
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::string(address);
  const bool v4_mapped = b[10] == 0xFF && b[11] == 0xFF &&
                         std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  char out[48];
  if (v4_mapped) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  } else {
    std::snprintf(out, sizeof out, "%x:%x:%x:%x::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                  b[6] << 8 | b[7]);
  }
  return out;
}

}  // namespace velocrin::relay
