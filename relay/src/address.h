// Which remote addresses count as one for the per-address limits.
#pragma once

#include <string>
#include <string_view>

namespace velocrin::relay {

// An IPv4 address is itself (also written as an IPv4-mapped IPv6 address);
// an IPv6 address counts as its /64, the block one subscriber is given, so
// addresses that cost an attacker nothing share one limit. Text that is no
// address is returned as it is.
std::string address_key(std::string_view address);

// The network an address belongs to for the per-prefix limits: an IPv4 /24
// (also written as an IPv4-mapped IPv6 address) or an IPv6 /48, the block
// a site is given.
std::string prefix_key(std::string_view address);

}  // namespace velocrin::relay
