// Modular arithmetic on sixteen int16 lanes, the vector forms of reduce.h
// (same values). Internal linkage for the same reason as there.
#pragma once

#include <immintrin.h>

#include "crypto_commands/kyber/reduce.h"

namespace velocrin::kyber::avx2 {
namespace {

// a * b * 2^-16 mod q, bq = b * q^-1 mod 2^16; the same value as fqmul().
inline __m256i fqmul_pre(__m256i a, __m256i b, __m256i bq) {
  const __m256i t = _mm256_mullo_epi16(a, bq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// barrett_reduce(): t = (v*a + 2^25) >> 26 equals (mulhi(a, v) + 2^9) >> 10,
// which mulhrs by 32 computes.
inline __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(kBarrettV));
  t = _mm256_mulhrs_epi16(t, _mm256_set1_epi16(32));
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// to_unsigned(): adds q to the negative lanes.
inline __m256i to_unsigned(__m256i x) {
  return _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), _mm256_set1_epi16(kQ)));
}

}  // namespace
}  // namespace velocrin::kyber::avx2
