// The vector path against the portable one on inputs the vectors do not
// cover, and the building blocks against independent definitions.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crypto_commands/kyber/avx2/keccak4x.h"
#include "crypto_commands/kyber/backend.h"
#include "crypto_commands/kyber/symmetric.h"
#include "kyber_test_support.h"

namespace velocrin::kyber::test {
namespace {

// Takes the low byte of one generator draw per output byte. The tests seed the generator with
// constants, so a failing draw comes back on the next run; adding or removing a call shifts all
// the data drawn after it.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Runs both paths on the same inputs and compares their bytes, first for an honest exchange and
// one altered ciphertext, then for arbitrary bytes. Index 0 is the portable path and index 1 the
// vector path.
TEST(PathsAgree, OnRandomKeysMessagesAndMalformedInputs) {
  VELOCRIN_REQUIRE_PATH(Path::Avx2);
  std::mt19937_64 rng(20261220);
  for (int draw = 0; draw < 300; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    const Bytes d = random_bytes(rng, 32), z = random_bytes(rng, 32), m = random_bytes(rng, 32);
    Bytes pk[2], sk[2], ct[2], ss[2], dec[2], bad[2];
    for (int p = 0; p < 2; ++p) {
      const Path path = p == 0 ? Path::Portable : Path::Avx2;
      pk[p].resize(kPublicKeyBytes);
      sk[p].resize(kSecretKeyBytes);
      ct[p].resize(kCiphertextBytes);
      ss[p].resize(kSharedSecretBytes);
      dec[p].resize(kSharedSecretBytes);
      bad[p].resize(kSharedSecretBytes);
      keypair_derand(pk[p].data(), sk[p].data(), d.data(), z.data(), path);
      // Both paths encapsulate against the portable key and decapsulate the portable ciphertext,
      // so a difference in one step does not spread to the next. Portable has to run first, since
      // the second pass reads pk[0], ct[0] and sk[0].
      encaps_derand(ct[p].data(), ss[p].data(), pk[0].data(), m.data(), path);
      decaps(dec[p].data(), ct[0].data(), sk[0].data(), path);
    }
    Bytes altered = ct[0];
    // The mask lies between 1 and 255, never 0, so the chosen byte is sure to change.
    altered[rng() % altered.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    decaps(bad[0].data(), altered.data(), sk[0].data(), Path::Portable);
    decaps(bad[1].data(), altered.data(), sk[0].data(), Path::Avx2);
    ASSERT_EQ(pk[0], pk[1]);
    ASSERT_EQ(sk[0], sk[1]);
    ASSERT_EQ(ct[0], ct[1]);
    ASSERT_EQ(ss[0], ss[1]);
    ASSERT_EQ(dec[0], ss[0]);
    ASSERT_EQ(dec[1], ss[0]);
    ASSERT_EQ(bad[0], bad[1]);
    // Agreement alone would also hold if both paths ignored the change; this shows that the
    // altered ciphertext gives another secret.
    ASSERT_NE(bad[0], ss[0]);

    // Arbitrary bytes: public keys with coefficients >= q, secret keys and
    // ciphertexts that no honest party made.
    const Bytes junk_pk = random_bytes(rng, kPublicKeyBytes), junk_sk = random_bytes(rng, kSecretKeyBytes);
    const Bytes junk_ct = random_bytes(rng, kCiphertextBytes);
    Bytes jct[2] = {Bytes(kCiphertextBytes), Bytes(kCiphertextBytes)};
    Bytes jss[2] = {Bytes(kSharedSecretBytes), Bytes(kSharedSecretBytes)};
    Bytes jdec[2] = {Bytes(kSharedSecretBytes), Bytes(kSharedSecretBytes)};
    for (int p = 0; p < 2; ++p) {
      const Path path = p == 0 ? Path::Portable : Path::Avx2;
      // No correct answer is known for such inputs. The paths only have to agree on them, which
      // pins down how each one reduces and packs values outside the usual range.
      encaps_derand(jct[p].data(), jss[p].data(), junk_pk.data(), m.data(), path);
      decaps(jdec[p].data(), junk_ct.data(), junk_sk.data(), path);
    }
    ASSERT_EQ(jct[0], jct[1]);
    ASSERT_EQ(jss[0], jss[1]);
    ASSERT_EQ(jdec[0], jdec[1]);
  }
}

TEST(ActivePath, IsTheVectorPathExactlyWhenTheCpuHasIt) {
  EXPECT_TRUE(path_available(Path::Portable));
  EXPECT_EQ(active_path(), path_available(Path::Avx2) ? Path::Avx2 : Path::Portable);
}

// Our sponge against OpenSSL's, around every rate boundary, on each path's
// build of the scalar permutation.
TEST(Keccak, HashesMatchOpenSsl) {
  std::mt19937_64 rng(7);
  // The reference hash. For a fixed-length digest OpenSSL writes the digest's own size whatever
  // outlen says, so callers must pass 32 or 64 to match; only the extendable functions honour a
  // free length.
  const auto openssl = [](const EVP_MD* md, const Bytes& in, std::size_t outlen) {
    Bytes out(outlen);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
      EVP_DigestFinalXOF(ctx, out.data(), outlen);
    else
      EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
  };
  for (const Path path : {Path::Portable, Path::Avx2}) {
    if (!path_available(path)) continue;
    // The hash functions take the permutation as an argument, so the same sponge code is run over
    // each backend's build.
    const Permutation permute = (path == Path::Avx2 ? avx2_backend() : portable_backend()).keccak;
    // The rates are 72 bytes for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for SHAKE128,
    // each tried with both neighbours. At 135 bytes the SHA3-256 padding shares a single byte; at
    // 136 it needs a block of its own.
    for (std::size_t len : {0, 1, 32, 33, 34, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1184, 2400}) {
      SCOPED_TRACE(std::string(path == Path::Avx2 ? "avx2" : "portable") + ", input length " +
                   std::to_string(len));
      const Bytes in = random_bytes(rng, len);
      Bytes out(64);
      sha3_256(out.data(), in.data(), in.size(), permute);
      // SHA3-256 fills just the first half of the 64-byte buffer, so only those 32 bytes are
      // compared.
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), openssl(EVP_sha3_256(), in, 32));
      sha3_512(out.data(), in.data(), in.size(), permute);
      EXPECT_EQ(out, openssl(EVP_sha3_512(), in, 64));
      // Three whole blocks and 5 bytes, 413 in all, so the output ends inside a fourth block.
      Bytes long_out(3 * kShake256Rate + 5);
      shake256(long_out.data(), long_out.size(), in.data(), in.size(), permute);
      EXPECT_EQ(long_out, openssl(EVP_shake256(), in, long_out.size()));
      KeccakState st;
      Bytes blocks(4 * kShake128Rate);
      // 0x1f is the SHAKE domain suffix together with the first padding bit. Squeezing one block
      // and then three from the same state must continue the stream, as if all four had been asked
      // for at once.
      keccak_absorb_once(st, kShake128Rate, in.data(), in.size(), 0x1f, permute);
      keccak_squeezeblocks(blocks.data(), 1, st, kShake128Rate, permute);
      keccak_squeezeblocks(blocks.data() + kShake128Rate, 3, st, kShake128Rate, permute);
      EXPECT_EQ(blocks, openssl(EVP_shake128(), in, blocks.size()));
    }
  }
}

// Both builds of the four-way permutation, each lane against the scalar one,
// on states that differ per lane so a mixed-up lane shows.
TEST(Keccak, FourWayPermutationsMatchTheScalarOneInEveryLane) {
  VELOCRIN_REQUIRE_PATH(Path::Avx2);
  struct Build {
    const char* name;
    void (*permute)(__m256i[25]);
    // Calling a build the CPU lacks would end in an illegal instruction. Two entries are plainly
    // true because the test has already been skipped on a CPU without AVX2.
    bool available;
  };
  const Build builds[] = {{"avx2", avx2::keccak_f1600_x4_avx2, true},
                          {"avx512vl", avx2::keccak_f1600_x4_avx512vl, avx2::has_avx512vl()},
                          {"chosen", avx2::keccak_f1600_x4, true}};
  std::mt19937_64 rng(1600);
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    if (!b.available) {
      std::printf("skipping the %s build: this CPU lacks it\n", b.name);
      continue;
    }
    // The four states are interleaved: lanes[i] holds lane i of each state and is read as one
    // __m256i, which needs the 32-byte alignment. The scalar copy keeps each state contiguous.
    alignas(32) std::uint64_t lanes[25][4];
    std::uint64_t scalar[4][25];
    for (int i = 0; i < 25; ++i)
      for (int k = 0; k < 4; ++k) scalar[k][i] = lanes[i][k] = rng();
    // A round here is one whole permutation. Its output feeds the next, so later comparisons start
    // from states the permutation itself produced.
    for (int round = 0; round < 3; ++round) {
      b.permute(reinterpret_cast<__m256i*>(lanes));
      for (auto& st : scalar) keccak_f1600(st);
      for (int i = 0; i < 25; ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(lanes[i][k], scalar[k][i]) << "lane " << i << " of state " << k;
    }
  }
}

// Up to four inputs hashed side by side, of lengths around the rate so that
// lanes finish after different blocks, against one-by-one SHA3-256.
TEST(Keccak, HashOfSeveralInputsMatchesEachHash) {
  std::mt19937_64 rng(256);
  // With a rate of 136, the lengths 271, 272, 1 and 2400 take 2, 3, 1 and 18 blocks including
  // padding, so each lane finishes at a different point. In the case before it the lanes take 1,
  // 1, 2 and 2.
  const std::vector<std::vector<std::size_t>> cases = {
      {kPublicKeyBytes}, {32, kPublicKeyBytes}, {kCiphertextBytes}, {0, 135, 136, 137}, {271, 272, 1, 2400}};
  for (const Path path : {Path::Portable, Path::Avx2}) {
    if (!path_available(path)) continue;
    const Backend& be = path == Path::Avx2 ? avx2_backend() : portable_backend();
    for (const auto& lens : cases) {
      SCOPED_TRACE(std::string(path == Path::Avx2 ? "avx2" : "portable") + ", first length " +
                   std::to_string(lens[0]) + ", " + std::to_string(lens.size()) + " inputs");
      std::vector<Bytes> in, out(lens.size(), Bytes(32));
      // Only the first lens.size() entries are filled in, so a case may list at most four lengths
      // and hash_h must be given the true count.
      std::uint8_t* outs[4];
      const std::uint8_t* ins[4];
      for (std::size_t k = 0; k < lens.size(); ++k) {
        // The vector may reallocate as it grows, but moving a Bytes keeps its heap buffer, so the
        // pointers stored in ins stay valid.
        in.push_back(random_bytes(rng, lens[k]));
        outs[k] = out[k].data();
        ins[k] = in[k].data();
      }
      be.hash_h(outs, ins, lens.data(), static_cast<unsigned>(lens.size()));
      for (std::size_t k = 0; k < lens.size(); ++k) {
        Bytes expected(32);
        sha3_256(expected.data(), in[k].data(), in[k].size());
        EXPECT_EQ(out[k], expected) << "input " << k;
      }
    }
  }
}

class Blocks : public testing::TestWithParam<Path> {
 protected:
  const Backend& be() const { return GetParam() == Path::Avx2 ? avx2_backend() : portable_backend(); }
};

// round(2^d * x / q) mod 2^d, by exact integer arithmetic.
unsigned rounded(int x, unsigned d) {
  // Brings negative coefficients into 0 to q - 1 first: -1 becomes 3328.
  const long xu = ((x % kQ) + kQ) % kQ;
  // Adding q to the doubled numerator turns the floor division into rounding to nearest. For d =
  // 1, x = 832 gives 6657 / 6658 = 0 and x = 833 gives 6661 / 6658 = 1. The modulo wraps the top:
  // x = 3328 with d = 10 rounds to 1024, which becomes 0.
  return static_cast<unsigned>(((2 * (xu << d) + kQ) / (2 * kQ)) % (1L << d));
}

// Every coefficient value a reduced polynomial can hold, through the three
// division-free roundings, against the definition.
TEST_P(Blocks, CompressionRoundsLikeTheDivision) {
  VELOCRIN_REQUIRE_PATH(GetParam());
  // Walks -3328 to 3328 in windows of 256 values. These are 6657 values, so the 27th window starts
  // at 3328 and the min repeats that value in its other places.
  for (int base = -(kQ - 1); base < kQ; base += kN) {
    PolyVec u;
    for (int p = 0; p < kK; ++p)
      for (int i = 0; i < kN; ++i)
        u.vec[p].coeffs[i] = static_cast<std::int16_t>(std::min(base + i, kQ - 1));
    std::uint8_t cu[kPolyVecCompressedBytes], cv[kPolyCompressedBytes], msg[kSymBytes];
    be().compress_u(cu, u);
    be().compress_v(cv, u.vec[0]);
    be().tomsg(msg, u.vec[0]);
    for (int i = 0; i < kN; ++i) {
      const int x = u.vec[0].coeffs[i];
      SCOPED_TRACE("coefficient " + std::to_string(x));
      // Values of 10 bits are packed lowest bit first and straddle bytes. Coefficient 3 starts at
      // bit 30: the top two bits of byte 3 and all of byte 4. The shift is at most 6, so two bytes
      // always suffice.
      const unsigned bit = 10 * i;
      const unsigned c10 = ((cu[bit / 8] | (cu[bit / 8 + 1] << 8)) >> (bit % 8)) & 0x3ff;
      ASSERT_EQ(c10, rounded(x, 10));
      // Two 4-bit values share a byte, the even coefficient in the low half.
      ASSERT_EQ((cv[i / 2] >> (4 * (i % 2))) & 15u, rounded(x, 4));
      ASSERT_EQ((msg[i / 8] >> (i % 8)) & 1u, rounded(x, 1));
    }
  }
}

// ntt, basemul and the inverse together give the negacyclic product mod q,
// summed over the vector. The first factor is reduced after its transform,
// as keys and the matrix are; the second is the transform's output as it is.
TEST_P(Blocks, NttProductIsTheNegacyclicProduct) {
  VELOCRIN_REQUIRE_PATH(GetParam());
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    PolyVec a{}, b{};
    // Sums plain integers without reduction. The largest magnitude is 3 * 256 * 4095 * 2 =
    // 6,289,920, which fits a 32-bit long.
    long expected[kN] = {};
    for (int p = 0; p < kK; ++p) {
      for (int i = 0; i < kN; ++i) {
        // Full 12-bit range: unreduced public-key coefficients reach 4095.
        a.vec[p].coeffs[i] = static_cast<std::int16_t>(rng() % 4096);
        // Small values from -2 to 2, like the noise polynomials.
        b.vec[p].coeffs[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 5) - 2);
      }
      for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
          // In this ring X^256 equals -1, so a product past the last coefficient wraps round with
          // its sign turned: i = 200 and j = 100 subtract from coefficient 44.
          const long prod = static_cast<long>(a.vec[p].coeffs[i]) * b.vec[p].coeffs[j];
          if (i + j < kN) expected[i + j] += prod;
          else expected[i + j - kN] -= prod;
        }
      // The transforms work in place, so the schoolbook product above must be finished before
      // them.
      be().ntt(a.vec[p]);
      be().reduce(a.vec[p]);
      be().ntt(b.vec[p]);
    }
    Poly r;
    be().basemul_acc(r, a, b);
    // The Montgomery factor that basemul_acc leaves behind is cancelled by this inverse, so r can
    // be compared with the plain product.
    be().invntt_tomont(r);
    // r may hold any representative modulo q, negative ones included, so the difference is tested
    // for being a multiple of q.
    for (int i = 0; i < kN; ++i)
      ASSERT_EQ(((r.coeffs[i] - expected[i]) % kQ + kQ) % kQ, 0) << "coefficient " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(, Blocks, testing::Values(Path::Portable, Path::Avx2), path_name);

}  // namespace
}  // namespace velocrin::kyber::test
