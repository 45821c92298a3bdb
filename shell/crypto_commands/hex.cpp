#include "crypto_commands/hex.h"

#include <cstdio>

namespace velocrin::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
std::optional<std::string> decode_into(std::string_view text, Out& out) {
  out.clear();
  if (text.size() % 2 != 0) return "Odd number of digits";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(static_cast<std::uint8_t>(text[i])) < 0) {
      return "Invalid character " + char_literal(static_cast<std::uint8_t>(text[i])) + " at position " +
             std::to_string(i);
    }
  }
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(static_cast<std::uint8_t>(text[2 * i]));
    int lo = digit_value(static_cast<std::uint8_t>(text[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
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
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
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
