// The command line: `--relay URL`, `--relay-onion URL` (each also as
// `--option=URL`), `-h`/`--help`. Addresses are checked here, before any
// window or file is touched.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace velocrin {

struct Options {
  bool help = false;
  std::optional<std::string> relay;
  std::optional<std::string> relay_onion;
};

// Exit status for a command line that is refused.
inline constexpr int kUsageStatus = 2;

// Reads the arguments after the program name. On a refusal returns the
// message for the user (without the program name) and leaves `out` alone.
// `automation` accepts the one argument WebKit's WebDriver launches with.
std::optional<std::string> parse_options(std::span<const char* const> args, bool automation, Options& out);

// The text --help prints; `config_file` is where choices are remembered.
std::string help_text(const std::string& config_file);

}  // namespace velocrin
