/*
 * Applies the polynomial routines to each of the kK entries, with the encodings laid end to end in
 * index order. The accumulated product is the one operation that mixes entries.
 */
#include "crypto_commands/kyber/polyvec.h"

#include "crypto_commands/kyber/symmetric.h"

namespace velocrin::kyber {

void polyvec_compress(std::uint8_t r[kPolyVecCompressedBytes], const PolyVec& a) {
  for (int i = 0; i < kK; ++i) poly_compress10(r + 320 * i, a.vec[i]);
}

void polyvec_decompress(PolyVec& r, const std::uint8_t a[kPolyVecCompressedBytes]) {
  for (int i = 0; i < kK; ++i) poly_decompress10(r.vec[i], a + 320 * i);
}

void polyvec_tobytes(std::uint8_t r[kPolyVecBytes], const PolyVec& a) {
  for (int i = 0; i < kK; ++i) poly_tobytes(r + i * kPolyBytes, a.vec[i]);
}

void polyvec_frombytes(PolyVec& r, const std::uint8_t a[kPolyVecBytes]) {
  for (int i = 0; i < kK; ++i) poly_frombytes(r.vec[i], a + i * kPolyBytes);
}

void polyvec_basemul_acc_montgomery(Poly& r, const PolyVec& a, const PolyVec& b) {
  Poly t;
  poly_basemul_montgomery(r, a.vec[0], b.vec[0]);
  for (int i = 1; i < kK; ++i) {
    poly_basemul_montgomery(t, a.vec[i], b.vec[i]);
    poly_add(r, r, t);
  }
  // One reduction serves the whole sum, so the three products together must fit int16. r must not
  // overlap a or b, since it is written before their later entries are read.
  poly_reduce(r);
  wipe(&t, sizeof t);
}

void polyvec_add(PolyVec& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kK; ++i) poly_add(r.vec[i], a.vec[i], b.vec[i]);
}

void polyvec_reduce(PolyVec& r) {
  for (auto& p : r.vec) poly_reduce(p);
}

}  // namespace velocrin::kyber
