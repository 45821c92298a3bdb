// Hex codec, UTF-8 validation and the error type's texts: the exact failure
// wording is part of the bridge contract.
#include <gtest/gtest.h>

#include "crypto_commands/command_error.h"
#include "crypto_commands/hex.h"
#include "crypto_commands/utf8.h"
#include "support.h"

namespace velocrin {
namespace {

// Table-driven checks of three pieces that report in text. hex::decode and utf8::validate return
// an optional string that is empty on success and holds the message on failure, so a row with an
// empty failure expects no message at all. hex::encode turns decoded bytes back into text for
// comparison and labels the UTF-8 rows in traces. The last test covers the display text that
// CommandError builds. The tests share no state and can run in any order.
struct HexCase {
  std::string_view text;
  std::string_view failure;  // empty: decodes
  // Read only when failure is empty, so failing rows omit it. It must be lower case because it is
  // compared with hex::encode output: "00ff7A" comes back as "00ff7a".
  std::string_view bytes_hex = {};
};

TEST(Hex, DecodesEitherCaseAndNamesTheFirstBadByte) {
  // Positions count bytes of the text, not digit pairs, and the first fault wins: "ag0g" is bad at
  // 1 and 3 but reports 1. The NUL row passes its length explicitly, since a view built from the
  // bare literal would stop at the NUL and hold one digit.
  const HexCase cases[] = {
      {"", "", ""},
      {"00ff7A", "", "00ff7a"},
      {"ABcdEf", "", "abcdef"},
      {"abc", "Odd number of digits"},
      {"zzz", "Odd number of digits"},  // length is checked before content
      {"0g", "Invalid character 'g' at position 1"},
      {"g0", "Invalid character 'g' at position 0"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0x", "Invalid character 'x' at position 1"},
      {"ag0g", "Invalid character 'g' at position 1"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\\", "Invalid character '\\\\' at position 1"},
      {std::string_view("0\0", 2), "Invalid character '\\0' at position 1"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      // Non-ASCII text is judged byte by byte; each byte shows as the code point of its value.
      {"\xc3\xa9\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
      {"00\xc2\xa0", "Invalid character '\xc3\x82' at position 2"},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    // Starts non-empty so that the checks below prove decode replaces old contents on success and
    // clears them on failure.
    Bytes out{1, 2, 3};
    const std::optional<std::string> failure = hex::decode(c.text, out);
    if (c.failure.empty()) {
      // The streamed *failure is evaluated only when the assertion fails, which is exactly when
      // the optional holds a value.
      ASSERT_FALSE(failure.has_value()) << *failure;
      EXPECT_EQ(hex::encode(out), c.bytes_hex);
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(*failure, c.failure);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Hex, CharLiteralShowsLatin1AndEscapesControls) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {'g', "'g'"},       {'"', "'\"'"},       {'\t', "'\\t'"},    {'\r', "'\\r'"},
      {0x1b, "'\\u{1b}'"}, {0x80, "'\\u{80}'"}, {0xa0, "'\\u{a0}'"}, {0xad, "'\\u{ad}'"},
      {0xa1, "'\xc2\xa1'"}, {0xff, "'\xc3\xbf'"},
  };
  // Without the cast the byte would print as a raw character instead of a number.
  for (const auto& [byte, literal] : cases) EXPECT_EQ(hex::char_literal(byte), literal) << int(byte);
}

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  Bytes all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex::encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 6), "000102");
  // Byte 0x9f (159) starts at character 318, so this slice covers the step from digit 9 to letter
  // a in the high nibble.
  EXPECT_EQ(text.substr(0x9f * 2, 6), "9fa0a1");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  Bytes back;
  ASSERT_FALSE(hex::decode(text, back));
  EXPECT_EQ(back, all);
}

struct Utf8Case {
  std::string_view bytes;
  std::string_view failure;  // empty: valid
};

TEST(Utf8, NamesTheFirstBadSequence) {
  // The index is where the bad sequence starts, not where the wrong byte sits: in
  // "ok\xf0\x9f\x94(" the '(' is at 5 but the index is 2. The length counts the bytes that still
  // formed a possible prefix, here 3. Input that ends inside such a prefix is incomplete instead.
  const Utf8Case cases[] = {
      {"", ""},
      {"gewoon ASCII", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", ""},  // 2-, 3- and 4-byte forms
      {"\xf4\x8f\xbf\xbf", ""},                           // U+10FFFF, the last code point
      {"\xed\x9f\xbf", ""},                               // U+D7FF, just below the surrogates
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // lone continuation
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong NUL
      {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 3-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ok\xf0\x9f\x94(", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xf0\x9f\x94", "incomplete utf-8 byte sequence from index 0"},
      // A wrong byte before the end counts as invalid, not incomplete.
      {"\xe0\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Only the first fault is reported.
      {"\xc3\xa9\xe2\x82\xff\x80", "invalid utf-8 sequence of 2 bytes from index 2"},
  };
  for (const Utf8Case& c : cases) {
    // The span only borrows the bytes; the rows view string literals, which outlive it.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    SCOPED_TRACE(testing::Message() << "bytes: " << hex::encode(bytes));
    const auto failure = utf8::validate(bytes);
    if (c.failure.empty()) {
      EXPECT_FALSE(failure.has_value()) << *failure;
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(*failure, c.failure);
    }
  }
}

TEST(CommandErrorText, VariantsShowTheirPrefixAndEmDash) {
  EXPECT_EQ(CommandError::kem_error("x").display(), "KEM error: x");
  EXPECT_EQ(CommandError::encryption_error("AES-GCM encrypt mislukt").display(),
            "Encryption error: AES-GCM encrypt mislukt");
  EXPECT_EQ(CommandError::invalid_key("Ongeldige ECDH public key").display(), "Invalid key: Ongeldige ECDH public key");
  // U+2014 with a space on each side, in UTF-8.
  EXPECT_EQ(CommandError::decryption_failed().display(), "Decryption failed \xe2\x80\x94 wrong key or tampered message");
}

}  // namespace
}  // namespace velocrin
