// Project Wycheproof suites for the primitives under the commands, read from
// the shared vector folder at run time.
#include <gtest/gtest.h>

#include "crypto_commands/aes_gcm.h"
#include "crypto_commands/hkdf.h"
#include "crypto_commands/p256.h"
#include "crypto_commands/utf8.h"
#include "support.h"

namespace velocrin {
namespace {

using nlohmann::json;
using test::unhex;

// Flattens the suite's groups into one list. Fields that stand on the group itself are dropped, so
// a test may rely only on what the single case carries. The suite is held in a named local because
// the loop walks a reference into it.
std::vector<json> tests_of(const std::string& file) {
  std::vector<json> all;
  const json suite = test::load_vectors(file);
  for (const json& group : suite.at("testGroups")) {
    for (const json& t : group.at("tests")) all.push_back(t);
  }
  return all;
}

std::string id_of(const json& t) {
  return "tcId " + std::to_string(t.at("tcId").get<int>()) + " " + t.at("comment").get<std::string>();
}

TEST(Wycheproof, EcdhP256Ecpoint) {
  const auto cases = tests_of("wycheproof_ecdh_p256_ecpoint.json");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const json& t : cases) {
    SCOPED_TRACE(id_of(t));
    const std::string result = t.at("result");
    const Bytes their_point = unhex(t.at("public").get<std::string>());
    const auto shared = p256::agree(unhex(t.at("private").get<std::string>()), their_point);
    if (result == "invalid") {
      EXPECT_FALSE(shared.has_value());
      // The command refuses the same point with the same text.
      EXPECT_EQ(test::call("ecdh_exchange", {{"theirPublicHex", t.at("public")}}).text,
                "Invalid key: Ongeldige ECDH public key");
    } else {
      // Any result other than "invalid" must produce a shared secret, so a case with a third label
      // would be held to the same standard as a valid one.
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(hex::encode(*shared), t.at("shared").get<std::string>());
    }
  }
}

TEST(Wycheproof, Aes256GcmIv96) {
  const auto cases = tests_of("wycheproof_aes256_gcm_iv96.json");
  ASSERT_FALSE(cases.empty());
  for (const json& t : cases) {
    SCOPED_TRACE(id_of(t));
    const Bytes key = unhex(t.at("key").get<std::string>());
    const Bytes iv = unhex(t.at("iv").get<std::string>());
    // The spans below have a fixed extent, and building one from a buffer of another size is
    // undefined behaviour. These checks must therefore come before them.
    ASSERT_EQ(key.size(), aes_gcm::kKeyBytes);
    ASSERT_EQ(iv.size(), aes_gcm::kNonceBytes);
    const std::span<const std::uint8_t, aes_gcm::kKeyBytes> k(key.data(), key.size());
    const std::span<const std::uint8_t, aes_gcm::kNonceBytes> n(iv.data(), iv.size());
    const Bytes aad = unhex(t.at("aad").get<std::string>());
    const Bytes msg = unhex(t.at("msg").get<std::string>());
    // open and seal work on one buffer with the tag directly after the ciphertext, so the two hex
    // strings are joined before decoding.
    const Bytes sealed = unhex(t.at("ct").get<std::string>() + t.at("tag").get<std::string>());

    const auto opened = aes_gcm::open(k, n, aad, sealed);
    if (t.at("result") == "invalid") {
      EXPECT_FALSE(opened.has_value());
      // A refused case has no plaintext to compare and nothing to seal again.
      continue;
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex::encode(*opened), t.at("msg").get<std::string>());
    const auto made = aes_gcm::seal(k, n, aad, msg);
    ASSERT_TRUE(made.has_value());
    // With key, nonce, associated data and message fixed, GCM has exactly one output, so sealing
    // must give back the vector's bytes, tag included.
    EXPECT_EQ(*made, sealed);
  }
}

TEST(Wycheproof, HkdfSha256) {
  const auto cases = tests_of("wycheproof_hkdf_sha256.json");
  ASSERT_FALSE(cases.empty());
  // Counts the cases that also take the command path, for the check after the loop.
  int through_command = 0;
  for (const json& t : cases) {
    SCOPED_TRACE(id_of(t));
    const std::uint64_t size = t.at("size");
    const Bytes salt = unhex(t.at("salt").get<std::string>());
    const Bytes info = unhex(t.at("info").get<std::string>());
    if (t.at("result") == "invalid") {
      // Only too-long outputs are invalid here; the command refuses them before deriving.
      ASSERT_GT(size, kHkdfMaxLength);
      // The vector's own info is replaced by an empty one, so info bytes that are not text cannot
      // be what fails this call.
      EXPECT_EQ(test::call("hkdf_derive", {{"ikmHex", t.at("ikm")}, {"info", ""}, {"length", size}}).text,
                "HKDF expand failed");
      continue;
    }
    const auto okm = hkdf_sha256(salt, unhex(t.at("ikm").get<std::string>()), info, size);
    EXPECT_EQ(hex::encode(okm), t.at("okm").get<std::string>());

    // With no salt of its own and a text info, the case runs through the command as well.
    if (salt.empty() && !utf8::validate(info)) {
      ++through_command;
      const test::Reply reply = test::call(
          "hkdf_derive", {{"ikmHex", t.at("ikm")}, {"info", std::string(info.begin(), info.end())}, {"length", size}});
      // A reply holds compact JSON, so the expected hex is dumped as a JSON string to gain the
      // same surrounding quotes.
      EXPECT_EQ(reply.text, json(t.at("okm")).dump());
    }
  }
  // The branch above depends on what the vector file holds; without this check it could stop
  // running unnoticed.
  EXPECT_GT(through_command, 0) << "no vector exercised the command path";
}

}  // namespace
}  // namespace velocrin
