// get_relay_config: the build-time relay endpoints, version and identifier.
#pragma once

#include "bridge/command.h"

namespace velocrin {

struct RelayConfig {
  std::string_view relay_url;
  std::string_view relay_onion;
  std::string_view version;
  std::string_view app_identifier;
};

// The values this build was configured with.
const RelayConfig& build_relay_config();

Outcome get_relay_config(const Args& args);

}  // namespace velocrin
