#include "crypto_commands/hex.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace velocrin::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit value of every byte, 0xff for bytes that are not hex digits.
constexpr std::array<std::uint8_t, 256> kValue = [] {
  std::array<std::uint8_t, 256> v{};
  v.fill(0xff);
  for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) v['a' + c] = v['A' + c] = static_cast<std::uint8_t>(10 + c);
  return v;
}();

// The two digits of every byte, so encoding writes a pair at a time.
constexpr std::array<std::array<char, 2>, 256> kPairs = [] {
  std::array<std::array<char, 2>, 256> p{};
  for (int b = 0; b < 256; ++b) p[b] = {kDigits[b >> 4], kDigits[b & 0x0f]};
  return p;
}();

template <class Out>
std::optional<std::string> decode_into(std::string_view text, Out& out) {
  out.clear();
  if (text.size() % 2 != 0) return "Odd number of digits";
  out.resize(text.size() / 2);
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kValue[in[2 * i]], lo = kValue[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad & 0xf0) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (kValue[in[i]] == 0xff) {
        return "Invalid character " + char_literal(in[i]) + " at position " + std::to_string(i);
      }
    }
  }
  return std::nullopt;
}

// Latin-1 code points that are not printable: C0 and C1 controls, DEL, the
// no-break space and the soft hyphen.
bool printable(std::uint8_t byte) {
  return (byte >= 0x20 && byte < 0x7f) || (byte > 0xa0 && byte != 0xad);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (std::uint8_t b : bytes) {
    std::memcpy(out, kPairs[b].data(), 2);
    out += 2;
  }
  return text;
}

std::optional<std::string> decode(std::string_view text, Bytes& out) { return decode_into(text, out); }
std::optional<std::string> decode(std::string_view text, SecretBytes& out) { return decode_into(text, out); }

std::string char_literal(std::uint8_t byte) {
  std::string body;
  switch (byte) {
    case '\0': body = "\\0"; break;
    case '\t': body = "\\t"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    default:
      if (byte < 0x80 && printable(byte)) {
        body = static_cast<char>(byte);
      } else if (printable(byte)) {
        // The byte read as the code point of the same number, written as UTF-8.
        body += static_cast<char>(0xc0 | byte >> 6);
        body += static_cast<char>(0x80 | (byte & 0x3f));
      } else {
        char escaped[12];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
        body = escaped;
      }
  }
  return "'" + body + "'";
}

}  // namespace velocrin::hex
