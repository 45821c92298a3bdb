// P-256 point decoding and key agreement: which encodings get in, which point
// each one stands for, and the compact X-only form.
#include <openssl/bn.h>

#include <memory>

#include <gtest/gtest.h>

#include "crypto_commands/p256.h"
#include "support.h"

namespace velocrin {
namespace {

using test::call;
using test::unhex;

// SEC 2 domain parameters of secp256r1.
constexpr std::string_view kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
constexpr std::string_view kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr std::string_view kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(std::span<const std::uint8_t> bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

std::string hex32(const BIGNUM* v) {
  std::uint8_t out[32];
  EXPECT_EQ(BN_bn2binpad(v, out, 32), 32);
  return hex::encode(out);
}

// p - y, computed apart from the code under test.
std::string negated_y(std::string_view y_hex) {
  Bn p = bn(unhex(kP)), y = bn(unhex(y_hex)), r(BN_new());
  EXPECT_TRUE(BN_sub(r.get(), p.get(), y.get()));
  return hex32(r.get());
}

std::string add_one(std::string_view hex_value) {
  Bn v = bn(unhex(hex_value));
  EXPECT_TRUE(BN_add_word(v.get(), 1));
  return hex32(v.get());
}

std::string encoded(const p256::PublicKey& key) { return hex::encode(key); }

TEST(P256, ScalarsOutsideOneToNMinusOneAreRefused) {
  const std::string g = "04" + std::string(kGx) + std::string(kGy);
  const std::string minus_g = "04" + std::string(kGx) + negated_y(kGy);
  const struct {
    std::string scalar;
    std::string public_key;  // empty: refused
  } cases[] = {
      {"01", g},
      {"0000000001", g},  // leading zero bytes do not change the number
      {std::string(kN).replace(63, 1, "0"), minus_g},  // n - 1
      {"00", ""},
      {"", ""},
      {std::string(kN), ""},
      {add_one(kN), ""},
      {test::repeat_hex("ff", 32), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("scalar " + c.scalar);
    const auto key = p256::public_key_of(unhex(c.scalar));
    if (c.public_key.empty()) {
      EXPECT_FALSE(key.has_value());
    } else {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(encoded(*key), c.public_key);
    }
  }
}

TEST(P256, OnlyTheFourKnownEncodingsOfACurvePointAreAccepted) {
  const std::string gx(kGx), gy(kGy);
  const std::string g = "04" + gx + gy;
  const std::string minus_g = "04" + gx + negated_y(kGy);
  // Gy is odd, so 03 names G itself and 02 its negative.
  ASSERT_EQ(gy.back(), '5');
  const struct {
    std::string name;
    std::string input;
    std::string point;  // empty: refused
  } cases[] = {
      {"uncompressed", g, g},
      {"upper-case hex is the same bytes", "04" + std::string("6B17D1F2") + gx.substr(8) + gy, g},
      {"compressed, odd y", "03" + gx, g},
      {"compressed, even y", "02" + gx, minus_g},
      {"compact", "05" + gx, g},
      {"empty", "", ""},
      {"infinity", "00", ""},
      {"first byte 01", "01" + gx, ""},
      {"hybrid 06", "06" + gx + gy, ""},
      {"hybrid 07", "07" + gx + gy, ""},
      {"uncompressed, one byte short", g.substr(0, 128), ""},
      {"uncompressed, one byte long", g + "00", ""},
      {"uncompressed as 33 bytes", "04" + gx, ""},
      {"compressed as 65 bytes", "02" + gx + gy, ""},
      {"compressed, one byte short", "03" + gx.substr(0, 62), ""},
      {"compact as 65 bytes", "05" + gx + gy, ""},
      {"compact, one byte short", "05" + gx.substr(0, 62), ""},
      {"compact, one byte long", "05" + gx + "00", ""},
      {"lone compact prefix", "05", ""},
      {"all-zero uncompressed", "04" + test::repeat_hex("00", 64), ""},
      {"y off the curve", "04" + gx + add_one(kGy), ""},
      {"x equal to p", "04" + std::string(kP) + gy, ""},
      {"compressed x equal to p", "02" + std::string(kP), ""},
      {"compact x equal to p", "05" + std::string(kP), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto point = p256::decode_point(unhex(c.input));
    if (c.point.empty()) {
      EXPECT_FALSE(point.has_value());
      EXPECT_EQ(call("ecdh_exchange", {{"theirPublicHex", c.input}}).text, "Invalid key: Ongeldige ECDH public key");
    } else {
      ASSERT_TRUE(point.has_value());
      EXPECT_EQ(encoded(*point), c.point);
    }
  }
}

// Compact points carry X only; the point meant is the one whose Y is the
// smaller of y and p - y. Each row is a multiple of G whose smaller Y has the
// parity and the origin named, so both parities and both choices are covered.
TEST(P256, CompactPointStandsForTheSmallerYAndAgreesLikeTheFullPoint) {
  const struct {
    std::string_view scalar;
    bool smaller_y_is_odd;
    bool smaller_is_p_minus_y;
  } cases[] = {
      {"01", true, false},
      {"03", true, true},
      {"07", false, false},
      {"0a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scalar " << c.scalar);
    const auto full = p256::public_key_of(unhex(c.scalar));
    ASSERT_TRUE(full.has_value());
    const std::string hex_full = encoded(*full);
    const std::string x = hex_full.substr(2, 64), y = hex_full.substr(66);
    const std::string p_minus_y = negated_y(y);
    const std::string smaller = std::min(y, p_minus_y);  // same width, so text order is number order
    ASSERT_EQ(smaller == p_minus_y, c.smaller_is_p_minus_y);
    ASSERT_EQ((std::stoi(smaller.substr(63), nullptr, 16) & 1) == 1, c.smaller_y_is_odd);

    const std::string compact = "05" + x;
    const auto decoded = p256::decode_point(unhex(compact));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encoded(*decoded), "04" + x + smaller);

    // Our side through the command; the peer holds the scalar and agrees from our_public.
    const nlohmann::json reply = test::result_of("ecdh_exchange", {{"theirPublicHex", compact}});
    const auto peer = p256::agree(unhex(c.scalar), unhex(reply["our_public"].get<std::string>()));
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(reply["shared"], hex::encode(*peer));

    // A fixed scalar agrees on one secret from the compact and the uncompressed form.
    const Bytes ours = unhex("2a2a2a2a");
    const auto from_compact = p256::agree(ours, unhex(compact));
    const auto from_full = p256::agree(ours, unhex("04" + x + smaller));
    ASSERT_TRUE(from_compact && from_full);
    EXPECT_EQ(*from_compact, *from_full);
  }

  // X values with no point, and compact texts of the wrong length.
  const std::string not_on_curve_x = "fd4bf61763b46581fd9174d623516cf3c81edd40e29ffa2777fb6cb0ae3ce535";
  ASSERT_FALSE(p256::decode_point(unhex("02" + not_on_curve_x)).has_value());
  const std::string refused[] = {"05" + not_on_curve_x, "05", "05" + std::string(kGx).substr(2),
                                 "05" + std::string(kGx) + "01", "05" + std::string(kGx) + std::string(kGy)};
  for (const std::string& input : refused) {
    EXPECT_EQ(call("ecdh_exchange", {{"theirPublicHex", input}}).text, "Invalid key: Ongeldige ECDH public key")
        << input;
  }
}

TEST(P256, GeneratedKeysAreFreshPointsOnTheCurve) {
  const p256::KeyPair a = p256::generate();
  const p256::KeyPair b = p256::generate();
  ASSERT_EQ(a.secret.size(), p256::kScalarBytes);
  EXPECT_NE(a.secret, b.secret);
  const auto a_public = p256::public_key_of(a.secret);
  ASSERT_TRUE(a_public.has_value());
  EXPECT_EQ(*a_public, a.public_key);
  // Diffie-Hellman symmetry between the two.
  const auto ab = p256::agree(a.secret, b.public_key);
  const auto ba = p256::agree(b.secret, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

}  // namespace
}  // namespace velocrin
