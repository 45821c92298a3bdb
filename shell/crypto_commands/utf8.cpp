#include "crypto_commands/utf8.h"

namespace velocrin::utf8 {
namespace {

bool continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// The allowed range of the second byte depends on the first: it excludes
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    case 0xe0: return second >= 0xa0 && second <= 0xbf;
    case 0xed: return second >= 0x80 && second <= 0x9f;
    case 0xf0: return second >= 0x90 && second <= 0xbf;
    case 0xf4: return second >= 0x80 && second <= 0x8f;
    default: return continuation(second);
  }
}

// Sequence length announced by a lead byte; 0 for bytes that never lead.
std::size_t width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xc2 && first <= 0xdf) return 2;
  if (first >= 0xe0 && first <= 0xef) return 3;
  if (first >= 0xf0 && first <= 0xf4) return 4;
  return 0;
}

std::string invalid(std::size_t length, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

std::string incomplete(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

std::optional<std::string> validate(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t first = bytes[i];
    const std::size_t w = width(first);
    if (w == 1) {
      ++i;
      continue;
    }
    if (w == 0) return invalid(1, i);
    // Each following byte: first whether it exists at all, then whether it fits.
    for (std::size_t k = 1; k < w; ++k) {
      if (i + k >= bytes.size()) return incomplete(i);
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? second_byte_ok(first, b) : continuation(b);
      if (!ok) return invalid(k, i);
    }
    i += w;
  }
  return std::nullopt;
}

}  // namespace velocrin::utf8
