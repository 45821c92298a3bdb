// The body of the four-way Keccak-f[1600], included by the file built for
// AVX2 and by the one built with AVX-512VL as well: the same intrinsics, which
// the compiler then fuses into three-input logic and rotate instructions.
// Internal linkage on purpose, so the two builds never share a copy.
#pragma once

#include <immintrin.h>

#include "crypto_commands/kyber/keccak_tables.h"

namespace velocrin::kyber::avx2 {
namespace {

inline __m256i rol(__m256i v, int n) {
  // Byte-sized rotations are one shuffle instead of two shifts and an or.
  if (n == 8)
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                                   7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  if (n == 56)
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                                   1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  if (n == 0) return v;
  return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
}

void permute_x4(__m256i s[25]) {
  __m256i a[25], b[25], c[5], d[5];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = s[i];
  for (int round = 0; round < 24; ++round) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]),
                                               _mm256_xor_si256(a[x + 10], a[x + 15])),
                              a[x + 20]);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rol(c[(x + 1) % 5], 1));
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i)
      b[keccak_pi_target(i)] = rol(_mm256_xor_si256(a[i], d[i % 5]), kKeccakRho[i]);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y5 = i - x;
      a[i] = _mm256_xor_si256(b[i], _mm256_andnot_si256(b[y5 + (x + 1) % 5], b[y5 + (x + 2) % 5]));
    }
    const auto rc = static_cast<long long>(kKeccakRoundConstants[round]);
    a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(rc));
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) s[i] = a[i];
}

}  // namespace
}  // namespace velocrin::kyber::avx2
