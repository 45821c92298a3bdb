// The body of the scalar Keccak-f[1600], included by the portable file and by
// one built with BMI (and-not and rotate without a copy), so the two are the
// same code. Internal linkage on purpose, as in reduce.h.
#pragma once

#include <cstdint>

#include "crypto_commands/kyber/keccak_tables.h"

namespace velocrin::kyber {
namespace {

inline std::uint64_t rol(std::uint64_t v, int n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

inline void keccak_rounds(std::uint64_t s[25]) {
  std::uint64_t a[25], b[25], c[5], d[5];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = s[i];
  for (int round = 0; round < 24; ++round) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[keccak_pi_target(i)] = rol(a[i] ^ d[i % 5], kKeccakRho[i]);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y5 = i - x;
      a[i] = b[i] ^ (~b[y5 + (x + 1) % 5] & b[y5 + (x + 2) % 5]);
    }
    a[0] ^= kKeccakRoundConstants[round];
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) s[i] = a[i];
}

}  // namespace
}  // namespace velocrin::kyber
