// Modular reduction mod q without division: Montgomery (R = 2^16) and
// Barrett. Internal linkage on purpose: the vector files are built with other
// instruction flags and must never share an out-of-line copy with these.
#pragma once

#include <cstdint>

#include "crypto_commands/kyber/params.h"

namespace velocrin::kyber {

inline constexpr std::int16_t kMont = -1044;   // 2^16 mod q, centred
inline constexpr std::int16_t kQInv = -3327;   // q^-1 mod 2^16, signed
inline constexpr std::int16_t kBarrettV = 20159;  // round(2^26 / q)

// montgomery_reduce: a * 2^-16 mod q for |a| < q * 2^15; result in (-q, q).
static constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// barrett_reduce: the centred representative of a mod q, in [-(q-1)/2, (q-1)/2].
static constexpr std::int16_t barrett_reduce(std::int16_t a) {
  const std::int16_t t =
      static_cast<std::int16_t>((static_cast<std::int32_t>(kBarrettV) * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// fqmul: a * b * 2^-16 mod q.
static constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// to_unsigned: adds q to a negative coefficient, without a branch.
static constexpr std::int16_t to_unsigned(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

}  // namespace velocrin::kyber
