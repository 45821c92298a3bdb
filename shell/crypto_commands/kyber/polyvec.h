// Vectors of kK polynomials, portable code.
#pragma once

#include "crypto_commands/kyber/poly.h"

namespace velocrin::kyber {

struct PolyVec {
  Poly vec[kK];
};

void polyvec_compress(std::uint8_t r[kPolyVecCompressedBytes], const PolyVec& a);
void polyvec_decompress(PolyVec& r, const std::uint8_t a[kPolyVecCompressedBytes]);
void polyvec_tobytes(std::uint8_t r[kPolyVecBytes], const PolyVec& a);
void polyvec_frombytes(PolyVec& r, const std::uint8_t a[kPolyVecBytes]);
// polyvec_basemul_acc_montgomery: r = sum of a[i] * b[i] in the NTT domain, reduced.
void polyvec_basemul_acc_montgomery(Poly& r, const PolyVec& a, const PolyVec& b);
void polyvec_add(PolyVec& r, const PolyVec& a, const PolyVec& b);
void polyvec_reduce(PolyVec& r);

}  // namespace velocrin::kyber
