// Number-theoretic transform over Z_q[X]/(X^256 + 1), in the order and with
// the Montgomery factors of the round-3 code, so that every path agrees on
// the NTT-domain bytes of keys.
#pragma once

#include <cstdint>

#include "crypto_commands/kyber/reduce.h"

namespace velocrin::kyber {

// kZetas[i] = 2^16 * 17^bitrev7(i) mod q, centred.
struct Zetas {
  std::int16_t v[128];
};
extern const Zetas kZetas;

// ntt: forward transform in place, standard order in, bit-reversed order out;
// coefficients grow by at most 7q in absolute value.
void ntt(std::int16_t r[256]);
// invntt_tomont: inverse transform in place, times 2^16 (Montgomery factor).
void invntt_tomont(std::int16_t r[256]);
// basemul: product in Z_q[X]/(X^2 - zeta) of two degree-one factors. Inline
// (and of internal linkage, see reduce.h) because it runs 128 times a product.
static inline void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2],
                           std::int16_t zeta) {
  r[0] = static_cast<std::int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

}  // namespace velocrin::kyber
