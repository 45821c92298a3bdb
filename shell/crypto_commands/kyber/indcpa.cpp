/*
 * Generates key pairs, encrypts 32-byte messages and decrypts them with lattice arithmetic, and
 * supplies the portable table of primitives. Key generation hashes d into rho and sigma, samples
 * the matrix A and the noise, then stores s and t = A*s + e, both in the NTT domain. Encryption
 * rebuilds A transposed from the rho at the end of pk, so that decryption can cancel the large
 * terms using s alone. Apart from hashing d and the plain additions and subtractions, the three
 * operations do their work through the Backend they are given.
 */
#include "crypto_commands/kyber/indcpa.h"

#include <cstring>

#include "crypto_commands/kyber/ct_check.h"
#include "crypto_commands/kyber/symmetric.h"

namespace velocrin::kyber {
namespace {

// Three SHAKE-128 blocks give 256 values below q almost always; more are
// squeezed only when rejection was unlucky.
constexpr std::size_t kGenMatrixBlocks = (12 * kN / 8 * (1 << 12) / kQ + kShake128Rate) / kShake128Rate;

// Each entry has its own SHAKE-128 stream, set by the seed and two index bytes. Swapping those
// bytes is the whole transpose: a[0][1] plain and a[1][0] transposed both absorb x = 1, y = 0.
void gen_matrix_portable(PolyVec a[kK], const std::uint8_t seed[kSymBytes], bool transposed) {
  std::uint8_t buf[kGenMatrixBlocks * kShake128Rate + 2];
  KeccakState st;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto x = static_cast<std::uint8_t>(transposed ? i : j);
      const auto y = static_cast<std::uint8_t>(transposed ? j : i);
      xof_absorb(st, seed, x, y);
      keccak_squeezeblocks(buf, kGenMatrixBlocks, st, kShake128Rate);
      std::size_t buflen = kGenMatrixBlocks * kShake128Rate;
      std::int16_t* coeffs = a[i].vec[j].coeffs;
      unsigned ctr = rej_uniform(coeffs, kN, buf, buflen);
      while (ctr < kN) {
        // Sampling consumes three-byte groups, so a split group is carried to the front before new
        // output is appended. With 3 * 168 = 504 bytes at first and 168 per refill, off is 0; the
        // two spare bytes of buf cover other sizes.
        const std::size_t off = buflen % 3;
        for (std::size_t k = 0; k < off; ++k) buf[k] = buf[buflen - off + k];
        keccak_squeezeblocks(buf + off, 1, st, kShake128Rate);
        buflen = off + kShake128Rate;
        ctr += rej_uniform(coeffs + ctr, kN - ctr, buf, buflen);
      }
    }
  }
}

void noise_portable(Poly* const r[], unsigned count, const std::uint8_t seed[kSymBytes]) {
  for (unsigned i = 0; i < count; ++i) poly_getnoise(*r[i], seed, static_cast<std::uint8_t>(i));
}

void sample_portable(PolyVec a[kK], const std::uint8_t rho[kSymBytes], bool transposed,
                     Poly* const noise[], unsigned count, const std::uint8_t sigma[kSymBytes]) {
  gen_matrix_portable(a, rho, transposed);
  noise_portable(noise, count, sigma);
}

void polyvec_ntt(PolyVec& v, const Backend& be) {
  for (auto& p : v.vec) be.ntt(p);
}

void polyvec_reduce(PolyVec& v, const Backend& be) {
  for (auto& p : v.vec) be.reduce(p);
}

}  // namespace

const Backend& portable_backend() {
  static const Backend be{.keccak = keccak_f1600,
                          .hash_h = sha3_256_each,
                          .sample = sample_portable,
                          .ntt = poly_ntt,
                          .invntt_tomont = poly_invntt_tomont,
                          .basemul_acc = polyvec_basemul_acc_montgomery,
                          .compress_u = polyvec_compress,
                          .decompress_u = polyvec_decompress,
                          .compress_v = poly_compress,
                          .decompress_v = poly_decompress,
                          .tomsg = poly_tomsg,
                          .frommsg = poly_frommsg,
                          .tobytes = polyvec_tobytes,
                          .frombytes = polyvec_frombytes,
                          .tomont = poly_tomont,
                          .reduce = poly_reduce};
  return be;
}

void indcpa_keypair_derand(std::uint8_t pk[kIndCpaPublicKeyBytes],
                           std::uint8_t sk[kIndCpaSecretKeyBytes],
                           const std::uint8_t d[kSymBytes], const Backend& be) {
  std::uint8_t buf[2 * kSymBytes];
  const std::uint8_t* rho = buf;
  const std::uint8_t* sigma = buf + kSymBytes;
  sha3_512(buf, d, kSymBytes);
  VELOCRIN_DECLASSIFY(buf, kSymBytes);  // rho goes into the public key

  PolyVec a[kK], s, e, t;
  // The position in this list is the PRF nonce: s takes 0 to 2 and e takes 3 to 5. Reordering it
  // changes the keys derived from a given d.
  Poly* const noise[2 * kK] = {&s.vec[0], &s.vec[1], &s.vec[2], &e.vec[0], &e.vec[1], &e.vec[2]};
  static_assert(kK == 3);
  be.sample(a, rho, false, noise, 2 * kK, sigma);
  polyvec_ntt(s, be);
  polyvec_ntt(e, be);
  for (int i = 0; i < kK; ++i) {
    be.basemul_acc(t.vec[i], a[i], s);
    // The products carry a factor 2^-16; this cancels it, so that t and e are on the same scale
    // when added.
    be.tomont(t.vec[i]);
  }
  polyvec_add(t, t, e);
  polyvec_reduce(t, be);

  be.tobytes(sk, s);
  be.tobytes(pk, t);
  std::memcpy(pk + kPolyVecBytes, rho, kSymBytes);

  wipe(buf, sizeof buf);
  wipe(&s, sizeof s);
  wipe(&e, sizeof e);
}

void indcpa_enc(std::uint8_t c[kIndCpaBytes], const std::uint8_t m[kSymBytes],
                const std::uint8_t pk[kIndCpaPublicKeyBytes],
                const std::uint8_t coins[kSymBytes], const Backend& be) {
  PolyVec t, at[kK], r, e1, u;
  Poly v, e2, k;
  be.frombytes(t, pk);
  be.frommsg(k, m);
  Poly* const noise[2 * kK + 1] = {&r.vec[0],  &r.vec[1],  &r.vec[2], &e1.vec[0],
                                   &e1.vec[1], &e1.vec[2], &e2};
  be.sample(at, pk + kPolyVecBytes, true, noise, 2 * kK + 1, coins);

  polyvec_ntt(r, be);
  // Operand order matters: the matrix and t, below 2^12, go first and the unreduced r second. The
  // 2^-16 from these products is cancelled by invntt_tomont, so tomont is not needed here.
  for (int i = 0; i < kK; ++i) be.basemul_acc(u.vec[i], at[i], r);
  be.basemul_acc(v, t, r);
  for (auto& p : u.vec) be.invntt_tomont(p);
  be.invntt_tomont(v);

  polyvec_add(u, u, e1);
  poly_add(v, v, e2);
  poly_add(v, v, k);
  polyvec_reduce(u, be);
  be.reduce(v);

  be.compress_u(c, u);
  be.compress_v(c + kPolyVecCompressedBytes, v);

  wipe(&r, sizeof r);
  wipe(&e1, sizeof e1);
  wipe(&e2, sizeof e2);
  wipe(&k, sizeof k);
  wipe(&u, sizeof u);
  wipe(&v, sizeof v);
}

void indcpa_dec(std::uint8_t m[kSymBytes], const std::uint8_t c[kIndCpaBytes],
                const std::uint8_t sk[kIndCpaSecretKeyBytes], const Backend& be) {
  PolyVec u, s;
  Poly v, mp;
  be.decompress_u(u, c);
  be.decompress_v(v, c + kPolyVecCompressedBytes);
  be.frombytes(s, sk);

  polyvec_ntt(u, be);
  be.basemul_acc(mp, s, u);
  be.invntt_tomont(mp);
  // The t*r inside v contains s*A^T*r, which s*u cancels, leaving the encoded message plus small
  // noise.
  poly_sub(mp, v, mp);
  be.reduce(mp);
  be.tomsg(m, mp);

  wipe(&s, sizeof s);
  wipe(&mp, sizeof mp);
  wipe(&u, sizeof u);
}

}  // namespace velocrin::kyber
