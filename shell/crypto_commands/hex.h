// Hex text of byte strings: the shell writes lower case, two digits a byte,
// and reads either case. Decoding failures carry the exact texts the bridge
// hands back: "Odd number of digits", or "Invalid character 'g' at position 1"
// for the first byte (not character) of the text that is not a hex digit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto_commands/secret.h"

namespace velocrin::hex {

std::string encode(std::span<const std::uint8_t> bytes);

// On success fills out and returns nothing; on failure returns the failure
// text and leaves out empty.
std::optional<std::string> decode(std::string_view text, Bytes& out);
std::optional<std::string> decode(std::string_view text, SecretBytes& out);

// The byte as a quoted character literal, the way the failure text shows it:
// printable characters as themselves, the rest escaped ('\n', '\u{80}').
std::string char_literal(std::uint8_t byte);

}  // namespace velocrin::hex
