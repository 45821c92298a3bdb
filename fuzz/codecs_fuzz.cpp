// The native commands' hex and UTF-8 codecs. Hex: decoding takes exactly the
// even-length texts of hex digits, gives the bytes that encode back to the
// same text in lower case, and otherwise names the first bad byte. UTF-8: the
// validator agrees with a decoder written from the code point ranges, and its
// failure names where the valid prefix ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "crypto_commands/hex.h"
#include "crypto_commands/utf8.h"

using namespace velocrin;

namespace {

bool hex_digit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void check_hex(std::string_view text) {
  Bytes out;
  const auto failure = hex::decode(text, out);
  std::size_t first_bad = text.size();
  for (std::size_t i = 0; i < text.size() && first_bad == text.size(); ++i)
    if (!hex_digit(static_cast<std::uint8_t>(text[i]))) first_bad = i;

  if (text.size() % 2 != 0) {
    FUZZ_CHECK(failure && *failure == "Odd number of digits" && out.empty());
  } else if (first_bad < text.size()) {
    const std::string expected = "Invalid character " + hex::char_literal(static_cast<std::uint8_t>(text[first_bad])) +
                                 " at position " + std::to_string(first_bad);
    FUZZ_CHECK(failure && *failure == expected && out.empty());
  } else {
    FUZZ_CHECK(!failure && out.size() == text.size() / 2);
    std::string lower(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    FUZZ_CHECK(hex::encode(out) == lower);
  }

  SecretBytes secret;
  const auto secret_failure = hex::decode(text, secret);
  FUZZ_CHECK(secret_failure == failure);
  FUZZ_CHECK(secret.size() == out.size() && std::equal(secret.begin(), secret.end(), out.begin()));
}

// One code point from `s` at `i` by its value: the shortest form only, no
// surrogates, nothing above U+10FFFF. Returns its length, 0 when the bytes
// there start no valid sequence, and sets `cut` when they are a valid
// sequence's beginning that the end of the input cuts off.
std::size_t reference_point(std::span<const std::uint8_t> s, std::size_t i, bool& cut) {
  struct Form {
    std::uint8_t lead_mask, lead_bits;
    std::uint32_t min;
  };
  constexpr Form kForms[] = {{0x80, 0x00, 0}, {0xE0, 0xC0, 0x80}, {0xF0, 0xE0, 0x800}, {0xF8, 0xF0, 0x10000}};
  cut = false;
  for (std::size_t len = 1; len <= 4; ++len) {
    const Form& f = kForms[len - 1];
    if ((s[i] & f.lead_mask) != f.lead_bits) continue;
    std::uint32_t cp = s[i] & static_cast<std::uint8_t>(~f.lead_mask);
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) {
        // Cut off: a beginning only if some ending of it is a valid point.
        const unsigned missing = static_cast<unsigned>(6 * (len - k));
        const std::uint32_t lo = cp << missing, hi = lo | ((1u << missing) - 1);
        cut = hi >= f.min && lo <= 0x10FFFF && !(lo >= 0xD800 && hi <= 0xDFFF);
        return 0;
      }
      if ((s[i + k] & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if (cp < f.min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  }
  return 0;
}

void check_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  bool cut = false;
  while (i < bytes.size()) {
    const std::size_t len = reference_point(bytes, i, cut);
    if (len == 0) break;
    i += len;
  }
  const auto failure = utf8::validate(bytes);
  if (i == bytes.size()) {
    FUZZ_CHECK(!failure);
    return;
  }
  FUZZ_CHECK(failure.has_value());
  const std::string where = " from index " + std::to_string(i);
  if (cut) {
    FUZZ_CHECK(*failure == "incomplete utf-8 byte sequence" + where);
  } else {
    FUZZ_CHECK(failure->rfind("invalid utf-8 sequence of ", 0) == 0);
    FUZZ_CHECK(failure->size() > where.size() && failure->compare(failure->size() - where.size(), where.size(), where) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_hex(std::string_view(reinterpret_cast<const char*>(data), size));
  check_utf8(bytes);
  // Failure texts quote bytes; each quote must itself be valid UTF-8.
  for (std::uint8_t b : bytes.first(std::min<std::size_t>(size, 8))) {
    const std::string quoted = hex::char_literal(b);
    FUZZ_CHECK(!utf8::validate(std::span(reinterpret_cast<const std::uint8_t*>(quoted.data()), quoted.size())));
  }
  // Whatever bytes are, their hex text decodes back to them.
  Bytes back;
  FUZZ_CHECK(!hex::decode(hex::encode(bytes), back) && back.size() == size && std::equal(back.begin(), back.end(), data));
  return 0;
}
