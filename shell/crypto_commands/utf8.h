// UTF-8 validation of decrypted plaintext. The failure texts name the byte
// index of the first bad sequence and, when the sequence is broken rather than
// cut off by the end of the input, how many bytes it spans:
//   "invalid utf-8 sequence of 1 bytes from index 3"
//   "incomplete utf-8 byte sequence from index 3"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velocrin::utf8 {

// Nothing when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF); otherwise the failure text.
std::optional<std::string> validate(std::span<const std::uint8_t> bytes);

}  // namespace velocrin::utf8
