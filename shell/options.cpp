/*
 * Turns the command line into an Options value through a table that pairs each address option with
 * its check and the field it fills. The parser walks the arguments once and stops at the first
 * refusal with a Dutch message. The result is handed over only when every argument has passed.
 */
#include "options.h"

#include <string_view>

#include "bridge/relay_config.h"

namespace velocrin {
namespace {

using Check = std::optional<std::string> (*)(std::string_view);

struct ValueOption {
  std::string_view name;
  Check check;
  std::optional<std::string> Options::*field;
};

constexpr ValueOption kValueOptions[] = {
    {"--relay", check_relay_url, &Options::relay},
    {"--relay-onion", check_relay_onion, &Options::relay_onion},
};

}  // namespace

std::optional<std::string> parse_options(std::span<const char* const> args, bool automation, Options& out) {
  Options read;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on, so a bad argument after --help is still refused.
      read.help = true;
      continue;
    }
    if (automation && arg == "--automation") continue;
    const ValueOption* option = nullptr;
    std::optional<std::string_view> value;
    for (const ValueOption& o : kValueOptions) {
      if (arg == o.name) {
        option = &o;
        // Takes the next argument whatever it looks like: in "--relay --help" the check gets
        // "--help" as the address.
        if (i + 1 < args.size()) value = args[++i];
      } else if (arg.size() > o.name.size() && arg.substr(0, o.name.size()) == o.name && arg[o.name.size()] == '=') {
        option = &o;
        // "--relay=X" has its '=' at index 7, so the value starts at 8; "--relay-onion=X" has '-'
        // there and does not match --relay. "--relay=" gives an empty value, which goes to the
        // check rather than counting as missing.
        value = arg.substr(o.name.size() + 1);
      }
    }
    if (!option) return "onbekend argument '" + std::string(arg) + "'";
    if (!value) return std::string(option->name) + " verwacht een adres";
    if (auto why = option->check(*value))
      return std::string(option->name) + " '" + std::string(*value) + "' geweigerd: " + *why;
    read.*(option->field) = std::string(*value);
  }
  out = std::move(read);
  return std::nullopt;
}

std::string help_text(const std::string& config_file) {
  // The build's addresses, not those remembered in the settings file.
  const RelayEndpoints build = build_relay_endpoints();
  return "Gebruik: velocrin [--relay URL] [--relay-onion URL]\n"
         "\n"
         "VELOCRIN — Post-Quantum Messenger.\n"
         "\n"
         "  --relay URL        praat met de relay op URL (ws:// of wss://), nu en bij\n"
         "                     elke volgende start\n"
         "  --relay-onion URL  het onion-adres van die relay (ws://…56 tekens….onion);\n"
         "                     een leeg adres vergeet het\n"
         "  -h, --help         toon deze hulp\n"
         "\n"
         "De gekozen adressen staan in " + config_file + ".\n"
         "Zonder gekozen adres: " + build.url + (build.onion.empty() ? "" : " en " + build.onion) + ".\n"
         "Start VELOCRIN opnieuw terwijl het al draait, dan komt het venster naar voren.\n";
}

}  // namespace velocrin
