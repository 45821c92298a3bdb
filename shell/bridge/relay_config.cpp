#include "bridge/relay_config.h"

#include "bridge/build_settings.h"

namespace velocrin {

const RelayConfig& build_relay_config() {
  static constexpr RelayConfig config{
      kBuildRelayUrl, kBuildRelayOnion, kBuildVersion, kBuildAppId};
  return config;
}

Outcome get_relay_config(const Args&) {
  const RelayConfig& c = build_relay_config();
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["relay_url"] = c.relay_url;
  record["relay_onion"] = c.relay_onion;
  record["version"] = c.version;
  record["app_identifier"] = c.app_identifier;
  return Outcome::result(std::move(record));
}

}  // namespace velocrin
