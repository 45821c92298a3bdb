// Cooley-Tukey forward and Gentleman-Sande inverse butterflies.
#include "crypto_commands/kyber/ntt.h"

#include "crypto_commands/kyber/reduce.h"

namespace velocrin::kyber {
namespace {

constexpr Zetas make_zetas() {
  Zetas z{};
  for (int i = 0; i < 128; ++i) {
    int rev = 0;
    // Reverses the seven bits of i: i = 1 gives rev = 64, so v[1] is 2^16 * 17^64 mod q = 2571,
    // centred to -758.
    for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
    std::int64_t v = 65536 % kQ;  // 2^16 mod q
    for (int e = 0; e < rev; ++e) v = v * 17 % kQ;
    if (v > kQ / 2) v -= kQ;
    z.v[i] = static_cast<std::int16_t>(v);
  }
  return z;
}

static_assert(make_zetas().v[0] == kMont && make_zetas().v[1] == -758);

}  // namespace

const Zetas kZetas = make_zetas();

void ntt(std::int16_t r[256]) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas.v[k++];
      for (unsigned j = start; j < start + len; ++j) {
        // The product lies strictly between -q and q, so seven layers need no reduction: inputs
        // below q in absolute value end below 8q = 26632, inside int16.
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
}

void invntt_tomont(std::int16_t r[256]) {
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q: undoes the 7 halvings, adds 2^16
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      // Walking the table backwards yields negated inverse roots: leaving out the Montgomery
      // factor, entry 127 is 17^127 = -17^-1, which undoes entry 64. Subtracting in the opposite
      // order from ntt absorbs the sign.
      const std::int16_t zeta = kZetas.v[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (unsigned j = 0; j < 256; ++j) r[j] = fqmul(r[j], f);
}

}  // namespace velocrin::kyber
