// The Kyber-768 commands: sizes, the round-3 known answers through the
// command path, implicit rejection, and the order of their failures.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "crypto_commands/p256.h"
#include "support.h"

namespace velocrin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::call;
using test::repeat_hex;
using test::unhex;

// Runs the KEM commands by name with JSON arguments and checks the reply's ok flag and text. A
// successful reply is JSON, so expected secrets are dumped to JSON before comparing, while a
// failure is the bare message. Known vectors pin decapsulation; encapsulation and key generation
// are random, so they are checked by round trips, sizes and inequality between calls. The SHA3-256
// helper recomputes the public key hash directly with OpenSSL, giving a value to compare with the
// one embedded in a generated secret key.
std::string sha3_256_hex(const Bytes& data) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha3_256(), nullptr), 1);
  return hex::encode(digest);
}

// Takes ordered_json because it keeps the order of the parsed text; plain json sorts its keys and
// would hide a change in the reply's field order.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(KemCommands, DecapsulateGivesTheKnownAnswers) {
  const json kat = test::load_vectors("kyber768-r3.json");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(kat.at("entries").empty());
  for (const json& e : kat.at("entries")) {
    SCOPED_TRACE(testing::Message() << "count " << e.at("count"));
    const test::Reply reply = call("kem_decapsulate", {{"secretKeyHex", e.at("sk")}, {"ciphertextHex", e.at("ct")}});
    EXPECT_EQ(reply.text, json(e.at("ss")).dump());
  }
  ASSERT_FALSE(kat.at("implicit_rejection").empty());
  for (const json& r : kat.at("implicit_rejection")) {
    SCOPED_TRACE(testing::Message() << "flipped byte " << r.at("flipped_byte_index"));
    const test::Reply reply = call("kem_decapsulate", {{"secretKeyHex", r.at("sk")}, {"ciphertextHex", r.at("ct")}});
    // An altered ciphertext still succeeds and yields a different secret, so callers cannot detect
    // tampering from ok; it shows only when the two sides' secrets disagree.
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, json(r.at("ss")).dump());
  }
}

TEST(KemCommands, EncapsulateAgreesWithDecapsulate) {
  // Uses a fixed key pair from the vectors, so a fault in kem_generate cannot affect this test.
  const json entry = test::load_vectors("kyber768-r3.json").at("entries").at(0);
  const test::Reply sealed = call("kem_encapsulate", {{"publicKeyHex", entry.at("pk")}});
  ASSERT_TRUE(sealed.ok) << sealed.text;
  const ordered_json result = ordered_json::parse(sealed.text);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"ciphertext", "shared_secret"}));
  const std::string ct = result["ciphertext"], ss = result["shared_secret"];
  // Sizes are in hex characters, two per byte: 1088 bytes give 2176 characters.
  EXPECT_EQ(ct.size(), 2 * 1088u);
  EXPECT_EQ(ss.size(), 2 * 32u);
  EXPECT_EQ(call("kem_decapsulate", {{"secretKeyHex", entry.at("sk")}, {"ciphertextHex", ct}}).text, json(ss).dump());
  // Fresh randomness on every call.
  EXPECT_NE(call("kem_encapsulate", {{"publicKeyHex", entry.at("pk")}}).text, sealed.text);
}

TEST(KemCommands, GeneratedKeyPairsWorkAndDiffer) {
  const test::Reply first = call("kem_generate", json());
  ASSERT_TRUE(first.ok) << first.text;
  const ordered_json pair = ordered_json::parse(first.text);
  EXPECT_EQ(keys_of(pair), (std::vector<std::string>{"public_key", "secret_key"}));
  const std::string pk = pair["public_key"], sk = pair["secret_key"];
  ASSERT_EQ(pk.size(), 2 * 1184u);
  // 1152 + 1184 + 32 + 32 = 2400 bytes. These size checks must stop the test, because substr below
  // throws if its start lies past the end.
  ASSERT_EQ(sk.size(), 2 * 2400u);
  // Round-3 secret key layout: s_hat (1152) || pk || H(pk) || z.
  EXPECT_EQ(sk.substr(2 * 1152, pk.size()), pk);
  // The hash starts at character 4672 and its 32 bytes take 64 characters. It covers the raw key
  // bytes, hence unhex before hashing.
  EXPECT_EQ(sk.substr(2 * (1152 + 1184), 64), sha3_256_hex(unhex(pk)));

  const json sealed = test::result_of("kem_encapsulate", {{"publicKeyHex", pk}});
  EXPECT_EQ(test::result_of("kem_decapsulate", {{"secretKeyHex", sk}, {"ciphertextHex", sealed["ciphertext"]}}),
            sealed["shared_secret"]);
  EXPECT_NE(test::result_of("kem_generate", json())["public_key"], pk);
}

TEST(KemCommands, GenerateIdentityReturnsPublicKeysAsJsonText) {
  const test::Reply reply = call("generate_identity", json());
  ASSERT_TRUE(reply.ok) << reply.text;
  const json outer = json::parse(reply.text);
  ASSERT_TRUE(outer.is_string());
  // The reply is a JSON string whose content is itself JSON, so it has to be parsed twice.
  const std::string inner_text = outer.get<std::string>();
  const ordered_json identity = ordered_json::parse(inner_text);
  // Dumping writes no whitespace and ordered_json keeps key order, so the texts match only if the
  // inner JSON was already compact.
  EXPECT_EQ(identity.dump(), inner_text);  // compact
  EXPECT_EQ(keys_of(identity), (std::vector<std::string>{"ecdh", "kem"}));
  const std::string ecdh = identity["ecdh"], kem = identity["kem"];
  // 65 bytes: the 04 prefix, then 32 bytes each for X and Y.
  EXPECT_EQ(ecdh.size(), 130u);
  EXPECT_EQ(ecdh.substr(0, 2), "04");
  EXPECT_TRUE(p256::decode_point(unhex(ecdh)).has_value());
  // 1184 bytes, the same public key size that kem_generate returns.
  EXPECT_EQ(kem.size(), 2368u);
  EXPECT_EQ(kem.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(call("generate_identity", json()).text, reply.text);
}

// For decapsulation the order is secret key hex, ciphertext hex, secret key length, ciphertext
// length. With "00" and "0z" the key is already too short, yet the ciphertext's bad digit is
// reported; with "00" and "00" both lengths are wrong and the key is named.
TEST(KemCommands, FailuresComeInTheirOrder) {
  // Both values have the exact expected length, so adding or dropping one byte in a row isolates a
  // single length check.
  const std::string sk = repeat_hex("00", 2400);
  const std::string ct = repeat_hex("00", 1088);
  const struct {
    std::string_view name;
    json args;
    std::string failure;
  } cases[] = {
      {"kem_encapsulate", {{"publicKeyHex", repeat_hex("00", 1183)}}, "Invalid key: Ongeldige KEM public key"},
      {"kem_encapsulate", {{"publicKeyHex", repeat_hex("00", 1185)}}, "Invalid key: Ongeldige KEM public key"},
      {"kem_encapsulate", {{"publicKeyHex", ""}}, "Invalid key: Ongeldige KEM public key"},
      {"kem_encapsulate", {{"publicKeyHex", repeat_hex("00", 1183) + "0"}}, "Odd number of digits"},
      {"kem_encapsulate", {{"publicKeyHex", "zz" + repeat_hex("00", 1183)}}, "Invalid character 'z' at position 0"},
      {"kem_decapsulate", {{"secretKeyHex", "0"}, {"ciphertextHex", "zz"}}, "Odd number of digits"},
      {"kem_decapsulate", {{"secretKeyHex", "00"}, {"ciphertextHex", "0z"}}, "Invalid character 'z' at position 1"},
      {"kem_decapsulate", {{"secretKeyHex", "00"}, {"ciphertextHex", "00"}}, "Invalid key: Ongeldige KEM secret key"},
      {"kem_decapsulate", {{"secretKeyHex", sk + "00"}, {"ciphertextHex", ct}}, "Invalid key: Ongeldige KEM secret key"},
      {"kem_decapsulate", {{"secretKeyHex", sk}, {"ciphertextHex", repeat_hex("00", 1087)}},
       "KEM error: Ongeldige ciphertext"},
      {"kem_decapsulate", {{"secretKeyHex", sk}, {"ciphertextHex", ct + "00"}}, "KEM error: Ongeldige ciphertext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const test::Reply reply = call(c.name, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.failure);
  }
}

}  // namespace
}  // namespace velocrin
