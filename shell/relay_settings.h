// The relay endpoints a user chose on the command line, remembered in
// $XDG_CONFIG_HOME/velocrin/relay.conf (a key file, group [relay], keys
// url and onion). What is not there falls back to the build's values.
#pragma once

#include <string>

#include "bridge/relay_config.h"
#include "options.h"

namespace velocrin {

// The file under the user's config folder.
std::string relay_settings_file();

// Overlays the remembered endpoints on `endpoints`. A missing file changes
// nothing; an unreadable one or one holding an address the options would
// refuse fails with `why`, so the app never talks to a relay nobody chose.
bool load_relay_settings(const std::string& file, RelayEndpoints& endpoints, std::string& why);

// Remembers the endpoints that `options` names, keeping the other one.
bool save_relay_settings(const std::string& file, const Options& options, std::string& why);

}  // namespace velocrin
