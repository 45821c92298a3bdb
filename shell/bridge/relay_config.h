// get_relay_config: the relay endpoints, version and identifier. The
// endpoints are the build's unless the user chose others (`--relay`,
// `--relay-onion`, remembered in their config); version and identifier are
// always the build's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.h"

namespace velocrin {

struct RelayEndpoints {
  std::string url;    // ws:// or wss://
  std::string onion;  // ws://<56 letters>.onion, or empty for none
};

// The endpoints this build was configured with.
RelayEndpoints build_relay_endpoints();

// Why `url` cannot serve as the relay's clear endpoint, in the words the
// user is shown; nothing when it can: "ws://" or "wss://", a host name, an
// IPv4 address or a bracketed IPv6 address, an optional port, an optional
// path and query. The scheme is lower case because the document maps it to
// its HTTP form by that prefix.
std::optional<std::string> check_relay_url(std::string_view url);

// The same for the onion endpoint: "ws://", a 56-letter v3 onion host,
// ".onion", then what check_relay_url allows. The empty text is accepted
// and stands for no onion endpoint.
std::optional<std::string> check_relay_onion(std::string_view url);

// The RelayConfig record for `relay`, members in their fixed order.
Outcome relay_config(const RelayEndpoints& relay);

}  // namespace velocrin
