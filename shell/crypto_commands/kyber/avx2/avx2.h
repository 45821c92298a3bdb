// The AVX2 implementations behind avx2_backend(). Declared here for the
// backend table only; every helper they use has internal linkage, so no
// AVX2-compiled copy of shared code can end up on the portable path.
#pragma once

#include "crypto_commands/kyber/polyvec.h"

namespace velocrin::kyber::avx2 {

void ntt(Poly& r);
void invntt_tomont(Poly& r);
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b);

// The scalar permutation built with BMI1/BMI2.
void keccak_f1600_bmi(std::uint64_t s[25]);
void hash_h(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
            unsigned count);
void sample(PolyVec a[kK], const std::uint8_t rho[kSymBytes], bool transposed, Poly* const noise[],
            unsigned count, const std::uint8_t sigma[kSymBytes]);
void compress_u(std::uint8_t r[kPolyVecCompressedBytes], const PolyVec& a);
void decompress_u(PolyVec& r, const std::uint8_t a[kPolyVecCompressedBytes]);
void tobytes(std::uint8_t r[kPolyVecBytes], const PolyVec& a);
void frombytes(PolyVec& r, const std::uint8_t a[kPolyVecBytes]);
void tomont(Poly& r);
void reduce(Poly& r);
void compress_v(std::uint8_t r[kPolyCompressedBytes], const Poly& a);
void decompress_v(Poly& r, const std::uint8_t a[kPolyCompressedBytes]);
void tomsg(std::uint8_t msg[kSymBytes], const Poly& a);
void frommsg(Poly& r, const std::uint8_t msg[kSymBytes]);

}  // namespace velocrin::kyber::avx2
