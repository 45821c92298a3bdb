// The classical commands as a caller sees them: JSON arguments in, the exact
// result text or failure text out, failures in the promised order.
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include "crypto_commands/aes_gcm.h"
#include "crypto_commands/p256.h"
#include "support.h"

namespace velocrin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::call;
using test::repeat_hex;
using test::unhex;

// 64 hex digits, the 32 bytes that the AES commands require; the rows with 31 and 33 pairs miss
// that by one byte on either side.
const std::string kKey = repeat_hex("42", 32);
const std::string kNonce = repeat_hex("07", 12);
// Shared by malformed nonce or ciphertext hex, a ciphertext too short for its tag and a tag that
// does not match, so a caller cannot tell these apart. Only a nonce of the wrong length has its
// own text.
const std::string kDecryptionFailed = "Decryption failed \u2014 wrong key or tampered message";
const std::string kBadEcdhKey = "Invalid key: Ongeldige ECDH public key";

struct Case {
  std::string_view name;
  // Kept as raw JSON text rather than a json value, so a row fixes exactly what the command
  // receives.
  std::string args;
  bool ok;
  std::string text;  // compact result JSON, or the failure text
};

TEST(Commands, AnswerExactly) {
  // The largest 64-bit length. Rounding it up to whole 32-byte blocks by adding 31 would wrap
  // around to 30, so the limit has to be tested on the length itself.
  const std::string max_u64 = "18446744073709551615";
  // Where the order of checks matters, a row breaks several inputs at once and the expected text
  // shows which is looked at first. For aes_decrypt that order is key hex, key length, nonce hex,
  // nonce length, ciphertext hex and then the tag: with a bad key digit and "zz" for the rest, the
  // key is reported. An empty nonce is valid hex of the wrong length and gets the length message,
  // while "070" is malformed hex and gets the general one.
  const Case cases[] = {
      // FIPS 180-2 examples: the empty message and "abc".
      {"sha256_hash", R"({"dataHex":""})", true, R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      {"sha256_hash", R"({"dataHex":"616263"})", true,
       R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")"},
      {"sha256_hash", R"({"dataHex":"abc"})", false, "Odd number of digits"},
      {"sha256_hash", R"({"dataHex":"0g"})", false, "Invalid character 'g' at position 1"},
      {"sha256_hash", R"({"dataHex":"616263","unused":1})", true,
       R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")"},

      // RFC 5869 case 3: empty salt (the zero salt) and empty info.
      {"hkdf_derive", R"({"ikmHex":")" + repeat_hex("0b", 22) + R"(","info":"","length":42})", true,
       R"("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")"},
      {"hkdf_derive", R"({"ikmHex":"00","info":"x","length":0})", true, R"("")"},
      {"hkdf_derive", R"({"ikmHex":"00","info":"x","length":8161})", false, "HKDF expand failed"},
      {"hkdf_derive", R"({"ikmHex":"00","info":"x","length":)" + max_u64 + "}", false, "HKDF expand failed"},
      // Hex is read before the length is looked at.
      {"hkdf_derive", R"({"ikmHex":"zz","info":"","length":0})", false, "Invalid character 'z' at position 0"},
      {"hkdf_derive", R"({"ikmHex":"abc","info":"","length":)" + max_u64 + "}", false, "Odd number of digits"},

      {"aes_encrypt", R"({"keyHex":")" + repeat_hex("42", 31) + R"(","plaintext":"x","seq":1,"msgType":"msg"})", false,
       "Key moet 32 bytes zijn"},
      {"aes_encrypt", R"({"keyHex":")" + repeat_hex("42", 33) + R"(","plaintext":"x","seq":1,"msgType":"msg"})", false,
       "Key moet 32 bytes zijn"},
      {"aes_encrypt", R"({"keyHex":"424","plaintext":"x","seq":1,"msgType":"msg"})", false, "Odd number of digits"},
      {"aes_encrypt", R"({"keyHex":"","plaintext":"x","seq":1,"msgType":"msg"})", false, "Key moet 32 bytes zijn"},

      // aes_decrypt, one row per step of its checking order.
      {"aes_decrypt", R"({"keyHex":"4g","nonce":"zz","ciphertext":"zz","seq":1,"msgType":"msg"})", false,
       "Invalid character 'g' at position 1"},
      {"aes_decrypt", R"({"keyHex":"4242","nonce":"zz","ciphertext":"zz","seq":1,"msgType":"msg"})", false,
       "Key moet 32 bytes zijn"},
      {"aes_decrypt", R"({"keyHex":")" + kKey + R"(","nonce":"zz","ciphertext":"zz","seq":1,"msgType":"msg"})", false,
       kDecryptionFailed},
      {"aes_decrypt", R"({"keyHex":")" + kKey + R"(","nonce":"070","ciphertext":"","seq":1,"msgType":"msg"})", false,
       kDecryptionFailed},
      {"aes_decrypt", R"({"keyHex":")" + kKey + R"(","nonce":"","ciphertext":"zz","seq":1,"msgType":"msg"})", false,
       "Nonce moet 12 bytes zijn"},
      {"aes_decrypt",
       R"({"keyHex":")" + kKey + R"(","nonce":")" + repeat_hex("07", 11) + R"(","ciphertext":"zz","seq":1,"msgType":"msg"})",
       false, "Nonce moet 12 bytes zijn"},
      {"aes_decrypt",
       R"({"keyHex":")" + kKey + R"(","nonce":")" + repeat_hex("07", 13) + R"(","ciphertext":"zz","seq":1,"msgType":"msg"})",
       false, "Nonce moet 12 bytes zijn"},
      {"aes_decrypt", R"({"keyHex":")" + kKey + R"(","nonce":")" + kNonce + R"(","ciphertext":"zz","seq":1,"msgType":"msg"})",
       false, kDecryptionFailed},
      {"aes_decrypt",
       R"({"keyHex":")" + kKey + R"(","nonce":")" + kNonce + R"(","ciphertext":")" + repeat_hex("00", 15) +
           R"(","seq":1,"msgType":"msg"})",
       false, kDecryptionFailed},
      {"aes_decrypt", R"({"keyHex":")" + kKey + R"(","nonce":")" + kNonce + R"(","ciphertext":"","seq":1,"msgType":"msg"})",
       false, kDecryptionFailed},
      {"aes_decrypt",
       R"({"keyHex":")" + kKey + R"(","nonce":")" + kNonce + R"(","ciphertext":")" + repeat_hex("00", 16) +
           R"(","seq":1,"msgType":"msg"})",
       false, kDecryptionFailed},

      {"ecdh_exchange", R"({"theirPublicHex":"00"})", false, kBadEcdhKey},
      {"ecdh_exchange", R"({"theirPublicHex":""})", false, kBadEcdhKey},
      {"ecdh_exchange", R"({"theirPublicHex":"04"})", false, kBadEcdhKey},
      {"ecdh_exchange", R"({"theirPublicHex":"abc"})", false, "Odd number of digits"},
      {"ecdh_exchange", R"({"theirPublicHex":"04zz"})", false, "Invalid character 'z' at position 2"},
  };
  for (const Case& c : cases) {
    // Cut to 160 characters to keep a failing row readable.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.substr(0, 160));
    const test::Reply reply = test::call_text(c.name, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    // Checked for failures as well: for a refused call the text is the bare message, for a good
    // one it is compact JSON, with quotes around a string.
    EXPECT_EQ(reply.text, c.text);
  }
}

TEST(Commands, SameDigestForEitherHexCase) {
  EXPECT_EQ(test::call_text("sha256_hash", R"({"dataHex":"AB"})").text, test::call_text("sha256_hash", R"({"dataHex":"ab"})").text);
  // The line above would also hold if both calls gave the same error or ignored their input; a
  // different digest for "ac" rules that out.
  EXPECT_NE(test::call_text("sha256_hash", R"({"dataHex":"ab"})").text, test::call_text("sha256_hash", R"({"dataHex":"ac"})").text);
}

// libcrypto's own HKDF as the reference for inputs short enough for it.
std::string reference_hkdf(const Bytes& ikm, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // RFC 5869 replaces an absent salt with as many zero bytes as the hash is long, 32 for SHA-256.
  // The command takes no salt, so this is what it is compared with.
  std::uint8_t zero_salt[32] = {};
  // An empty ikm may have a null data pointer, so the key parameter points here instead. Its
  // length is still 0, and the byte itself does not enter the key.
  std::uint8_t no_key = 0;
  // OpenSSL wants a non-const char pointer here, hence the array; the size 0 passed with it makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? &no_key : const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, zero_salt, sizeof zero_salt),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Both objects are freed before the result is examined, so the throw below does not leak them.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (ok != 1) throw std::runtime_error("reference HKDF failed");
  return hex::encode(out);
}

TEST(Commands, HkdfDeriveAtTheLengthLimit) {
  const std::string ikm = "00112233";
  // 8160 is 255 blocks of 32 bytes, the most HKDF can give, as its block counter is a single byte
  // that starts at 1. The rows for 8161 in AnswerExactly lie one past it.
  const json longest = test::result_of("hkdf_derive", {{"ikmHex", ikm}, {"info", "velocrin"}, {"length", 8160}});
  const std::string text = longest.get<std::string>();
  // 8160 bytes make 16320 hex digits. A wrong length stops the test here, before the text is cut
  // up below.
  ASSERT_EQ(text.size(), 16320u);
  EXPECT_EQ(text, reference_hkdf(unhex(ikm), "velocrin", 8160));
  // Shorter outputs are prefixes of longer ones.
  EXPECT_EQ(test::result_of("hkdf_derive", {{"ikmHex", ikm}, {"info", "velocrin"}, {"length", 33}}), text.substr(0, 66));
}

// An info far beyond what libcrypto's own HKDF takes; the reference is the
// single block of RFC 5869 written out with one-shot HMAC.
TEST(Commands, HkdfDeriveTakesAnInfoOfAnyLength) {
  const std::string info(100000, 'i');
  const Bytes ikm = unhex("0102030405");
  // prk receives the extract step and okm the one expand block; SHA-256 fills 32 bytes in each.
  std::uint8_t zero_salt[32] = {}, prk[32], okm[32];
  unsigned int n = 0;
  // The extract step: the salt is the HMAC key and the ikm is the message, not the other way
  // round.
  ASSERT_NE(HMAC(EVP_sha256(), zero_salt, 32, ikm.data(), ikm.size(), prk, &n), nullptr);
  // The first expand block has no previous block in front of it, so its input is the info followed
  // by the counter byte 1. A length of 32 needs just this one block.
  const std::string block_input = info + '\x01';
  ASSERT_NE(HMAC(EVP_sha256(), prk, 32, reinterpret_cast<const std::uint8_t*>(block_input.data()), block_input.size(),
                 okm, &n),
            nullptr);
  EXPECT_EQ(test::result_of("hkdf_derive", {{"ikmHex", "0102030405"}, {"info", info}, {"length", 32}}),
            hex::encode(okm));
}

TEST(Commands, DeriveMasterKeyTreatsNonHexAsEmpty) {
  // A part that is not valid hex, whether by a wrong character or an odd number of digits, counts
  // as empty and does not fail the command. The ikm is the ecdh part followed by the kem part:
  // "AABB" with "zz" leaves aabb, and "x" with "CCDD" leaves ccdd. The first four rows all come
  // down to an empty ikm and so to the same key.
  const struct {
    std::string ecdh, kem, ikm;
  } cases[] = {
      {"", "", ""},     {"zz", "", ""},         {"", "0", ""},           {"abc", "zz", ""},
      {"aabb", "ccdd", "aabbccdd"}, {"AABB", "zz", "aabb"}, {"x", "CCDD", "ccdd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ecdh + " / " + c.kem);
    const test::Reply reply = call("derive_master_key", {{"ecdhHex", c.ecdh}, {"kemHex", c.kem}});
    ASSERT_TRUE(reply.ok) << reply.text;
    // The reference returns bare hex; json(...).dump() adds the quotes that the reply text
    // carries.
    EXPECT_EQ(reply.text, json(reference_hkdf(unhex(c.ikm), "velocrin-master-v1", 32)).dump());
  }
}

// Written out separately from the command, so that a change in its format is noticed.
// associated(5, "msg") gives "velocrin:5:msg".
std::string associated(std::uint64_t seq, std::string_view type) {
  return "velocrin:" + std::to_string(seq) + ":" + std::string(type);
}

// The span only borrows the characters. A temporary string passed in lives until the end of the
// full expression, so the result may be used within the same call but not stored.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Commands, AesRoundTripsAndBindsSeqAndType) {
  // The rows cover an empty plaintext, an empty type, text with quotes, a newline and characters
  // of several bytes, and the largest sequence number, which must survive the trip through JSON
  // without losing digits.
  const struct {
    std::string plaintext;
    std::uint64_t seq;
    std::string type;
  } cases[] = {
      {"", 0, "msg"},
      {"hallo", 7, "msg"},
      {"\xe2\x9b\x94 Fout: \xf0\x9f\x94\x92 \"quoted\"\n", 18446744073709551615u, "file"},
      {std::string(5000, 'a'), 123456789, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seq " << c.seq << " type '" << c.type << "' length " << c.plaintext.size());
    const test::Reply sealed_reply =
        call("aes_encrypt", {{"keyHex", kKey}, {"plaintext", c.plaintext}, {"seq", c.seq}, {"msgType", c.type}});
    ASSERT_TRUE(sealed_reply.ok) << sealed_reply.text;
    const ordered_json sealed = ordered_json::parse(sealed_reply.text);
    // ordered_json keeps the members as they were written, so this also checks their order; plain
    // json would sort them.
    std::vector<std::string> keys;
    for (const auto& item : sealed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nonce", "ciphertext", "seq"}));
    EXPECT_EQ(sealed["seq"].get<std::uint64_t>(), c.seq);
    const std::string nonce = sealed["nonce"], ciphertext = sealed["ciphertext"];
    EXPECT_EQ(nonce.size(), 24u);
    // The 16-byte tag is appended to the ciphertext and each byte takes two digits: "hallo" gives
    // 2 * (5 + 16) = 42, and an empty plaintext still gives 32.
    EXPECT_EQ(ciphertext.size(), 2 * (c.plaintext.size() + 16));

    // The associated data is exactly "velocrin:" seq ":" type.
    const Bytes key = unhex(kKey), n = unhex(nonce);
    // Opened with the primitive and not with aes_decrypt, because a round trip through both
    // commands would succeed with any associated data they happened to agree on.
    const auto opened = aes_gcm::open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                      std::span<const std::uint8_t, 12>(n.data(), 12),
                                      as_bytes(associated(c.seq, c.type)), unhex(ciphertext));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), c.plaintext);

    // Takes each input separately, so that the tampered calls below can change one and keep the
    // rest.
    auto decrypt = [&](const std::string& key_hex, const std::string& nonce_hex, const std::string& ct,
                       std::uint64_t seq, const std::string& type) {
      return call("aes_decrypt",
                  {{"keyHex", key_hex}, {"nonce", nonce_hex}, {"ciphertext", ct}, {"seq", seq}, {"msgType", type}});
    };
    const test::Reply back = decrypt(kKey, nonce, ciphertext, c.seq, c.type);
    ASSERT_TRUE(back.ok) << back.text;
    EXPECT_EQ(back.text, json(c.plaintext).dump());

    std::string flipped = ciphertext;
    // Changes the first hex digit to one that surely differs. With an empty plaintext this digit
    // belongs to the tag, so that row tests a damaged tag instead of a damaged text.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    const std::string other_nonce = (nonce[0] == '0' ? "1" : "0") + nonce.substr(1);
    // Each call departs from the good one in a single input. For the largest seq the addition
    // wraps to 0, which is still a different number. Dropping two digits removes one byte, which
    // leaves the empty plaintext's row with less than a whole tag.
    const test::Reply tampered[] = {
        decrypt(kKey, nonce, ciphertext, c.seq + 1, c.type),
        decrypt(kKey, nonce, ciphertext, c.seq, c.type + "x"),
        decrypt(kKey, nonce, flipped, c.seq, c.type),
        decrypt(kKey, other_nonce, ciphertext, c.seq, c.type),
        decrypt(repeat_hex("43", 32), nonce, ciphertext, c.seq, c.type),
        decrypt(kKey, nonce, ciphertext.substr(0, ciphertext.size() - 2), c.seq, c.type),
    };
    for (const test::Reply& r : tampered) {
      EXPECT_FALSE(r.ok);
      // The same text in each case: the reply does not give away which input was wrong.
      EXPECT_EQ(r.text, kDecryptionFailed);
    }
  }
  // A fresh nonce each time, so the same call never gives the same ciphertext.
  const json args = {{"keyHex", kKey}, {"plaintext", "same"}, {"seq", 1}, {"msgType", "msg"}};
  EXPECT_NE(call("aes_encrypt", args).text, call("aes_encrypt", args).text);
}

TEST(Commands, AesDecryptRefusesAuthenticTextThatIsNotUtf8) {
  // The index in the message is where the bad sequence begins. In "ok\xff" byte 2 can never start
  // a character. In "abc\xe2\x82" the byte at index 3 announces three bytes and the text ends
  // after two, so it is called incomplete rather than invalid.
  const struct {
    std::string bytes, failure;
  } cases[] = {
      {"ok\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
  };
  const Bytes key = unhex(kKey), nonce = unhex(kNonce);
  for (const auto& c : cases) {
    // Sealed with the primitive, because aes_encrypt takes its plaintext from JSON, which cannot
    // carry these bytes. Key, nonce and associated data match the call below, so the tag check
    // passes and the UTF-8 check is what refuses.
    const auto sealed = aes_gcm::seal(std::span<const std::uint8_t, 32>(key.data(), 32),
                                      std::span<const std::uint8_t, 12>(nonce.data(), 12), as_bytes(associated(5, "msg")),
                                      as_bytes(c.bytes));
    ASSERT_TRUE(sealed.has_value());
    const test::Reply reply = call("aes_decrypt", {{"keyHex", kKey},
                                                   {"nonce", kNonce},
                                                   {"ciphertext", hex::encode(*sealed)},
                                                   {"seq", 5},
                                                   {"msgType", "msg"}});
    EXPECT_FALSE(reply.ok);
    // The specific message, not the general decryption failure, shows that the text was
    // authenticated before its encoding was looked at.
    EXPECT_EQ(reply.text, c.failure);
  }
}

// Expects the 130 digits of an uncompressed point: 04, then 64 digits for x and 64 for y.
std::string compressed_form(const std::string& uncompressed_hex) {
  // Digit 129 is the last one of y, and its lowest bit tells whether y is odd. A final "b" is 11,
  // so the prefix becomes 03; a final "4" gives 02. The prefix and x are enough for the receiver
  // to recover y.
  const int last_y_digit = std::stoi(uncompressed_hex.substr(129, 1), nullptr, 16);
  return ((last_y_digit & 1) ? "03" : "02") + uncompressed_hex.substr(2, 64);
}

TEST(Commands, EcdhExchangeAgreesWithThePeerInBothForms) {
  const p256::KeyPair peer = p256::generate();
  const std::string uncompressed = hex::encode(peer.public_key);
  std::vector<std::string> our_publics;
  // The same peer point in both encodings, so either form must lead to a secret that the peer can
  // compute too.
  for (const std::string& their : {uncompressed, compressed_form(uncompressed)}) {
    SCOPED_TRACE(their);
    const test::Reply reply = call("ecdh_exchange", {{"theirPublicHex", their}});
    ASSERT_TRUE(reply.ok) << reply.text;
    const ordered_json result = ordered_json::parse(reply.text);
    // With two members and our_public first, the other one must be shared.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin().key(), "our_public");
    const std::string our_public = result["our_public"], shared = result["shared"];
    // Our own key is returned uncompressed, whichever form the peer sent: 65 bytes, starting with
    // 04.
    EXPECT_EQ(our_public.size(), 130u);
    EXPECT_EQ(our_public.substr(0, 2), "04");
    // Computed from the peer's side, with its secret and our public key. Both sides of ECDH reach
    // the same value, so the test needs no access to the command's own secret.
    const auto expected = p256::agree(peer.secret, unhex(our_public));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(shared, hex::encode(*expected));
    our_publics.push_back(our_public);
  }
  // Both calls used the same peer key, so a different public key each time shows that a new key
  // pair is made per exchange.
  EXPECT_NE(our_publics[0], our_publics[1]);
}

}  // namespace
}  // namespace velocrin
