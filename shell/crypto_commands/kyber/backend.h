// The hot steps of the scheme, one table per code path. The IND-CPA layer is
// written once against this table; each path fills it with its own code and
// must produce the same bytes.
#pragma once

#include "crypto_commands/kyber/polyvec.h"
#include "crypto_commands/kyber/symmetric.h"

namespace velocrin::kyber {

struct Backend {
  // The scalar permutation under G, the KDF and any H not done four-way.
  Permutation keccak;
  // out[k] = H(in[k]) (SHA3-256) for up to four inputs of any lengths.
  void (*hash_h)(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
                 unsigned count);
  // Matrix A (or its transpose) in the NTT domain from the public seed rho,
  // and noise[i] = cbd2(PRF(sigma, i)) for i < count.
  void (*sample)(PolyVec a[kK], const std::uint8_t rho[kSymBytes], bool transposed, Poly* const noise[],
                 unsigned count, const std::uint8_t sigma[kSymBytes]);
  // Forward transform; the result is congruent to the portable one but may be
  // left unreduced (below 2^15), so it only goes to basemul_acc and tobytes.
  void (*ntt)(Poly& r);
  // Inverse transform times 2^16, of basemul_acc's (reduced) output.
  void (*invntt_tomont)(Poly& r);
  // r = sum of a[i] * b[i] in the NTT domain, reduced; a below 2^12 (the
  // matrix, decoded keys), b an ntt output.
  void (*basemul_acc)(Poly& r, const PolyVec& a, const PolyVec& b);
  void (*compress_u)(std::uint8_t r[kPolyVecCompressedBytes], const PolyVec& a);
  void (*decompress_u)(PolyVec& r, const std::uint8_t a[kPolyVecCompressedBytes]);
  void (*compress_v)(std::uint8_t r[kPolyCompressedBytes], const Poly& a);
  void (*decompress_v)(Poly& r, const std::uint8_t a[kPolyCompressedBytes]);
  void (*tomsg)(std::uint8_t msg[kSymBytes], const Poly& a);
  void (*frommsg)(Poly& r, const std::uint8_t msg[kSymBytes]);
  void (*tobytes)(std::uint8_t r[kPolyVecBytes], const PolyVec& a);  // of ntt or reduce output
  void (*frombytes)(PolyVec& r, const std::uint8_t a[kPolyVecBytes]);
  void (*tomont)(Poly& r);
  void (*reduce)(Poly& r);
};

const Backend& portable_backend();
// Only call where the CPU has AVX2, BMI1 and BMI2.
const Backend& avx2_backend();

}  // namespace velocrin::kyber
