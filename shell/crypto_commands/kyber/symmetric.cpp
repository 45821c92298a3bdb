// Keccak-f[1600] and the sponge for SHA3/SHAKE (FIPS 202). Lanes are stored
// little-endian, so byte i of the state is byte i%8 of lane i/8.
#include "crypto_commands/kyber/symmetric.h"
#include "crypto_commands/kyber/keccak_tables.h"

#include <cstring>

namespace velocrin::kyber {
namespace {

inline std::uint64_t rol(std::uint64_t v, int n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

void xor_bytes(std::uint64_t s[25], const std::uint8_t* in, std::size_t len) {
  for (std::size_t i = 0; i < len / 8; ++i) {
    std::uint64_t w;
    std::memcpy(&w, in + 8 * i, 8);
    s[i] ^= w;
  }
  for (std::size_t i = len & ~std::size_t{7}; i < len; ++i)
    s[i / 8] ^= std::uint64_t{in[i]} << (8 * (i % 8));
}

}  // namespace

void keccak_f1600(std::uint64_t s[25]) {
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

void keccak_absorb_once(KeccakState& st, std::size_t rate, const std::uint8_t* in,
                        std::size_t inlen, std::uint8_t domain) {
  std::memset(st.s, 0, sizeof st.s);
  while (inlen >= rate) {
    xor_bytes(st.s, in, rate);
    keccak_f1600(st.s);
    in += rate;
    inlen -= rate;
  }
  xor_bytes(st.s, in, inlen);
  st.s[inlen / 8] ^= std::uint64_t{domain} << (8 * (inlen % 8));
  st.s[(rate - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate - 1) % 8));
}

void keccak_squeezeblocks(std::uint8_t* out, std::size_t nblocks, KeccakState& st,
                          std::size_t rate) {
  for (; nblocks > 0; --nblocks, out += rate) {
    keccak_f1600(st.s);
    std::memcpy(out, st.s, rate);
  }
}

namespace {

// Absorb, then squeeze outlen bytes of any length.
void sponge(std::uint8_t* out, std::size_t outlen, std::size_t rate, const std::uint8_t* in,
            std::size_t inlen, std::uint8_t domain) {
  KeccakState st;
  keccak_absorb_once(st, rate, in, inlen, domain);
  const std::size_t full = outlen / rate;
  keccak_squeezeblocks(out, full, st, rate);
  if (const std::size_t rest = outlen - full * rate; rest > 0) {
    keccak_f1600(st.s);
    std::memcpy(out + full * rate, st.s, rest);
  }
  wipe(&st, sizeof st);
}

}  // namespace

void sha3_256(std::uint8_t out[32], const std::uint8_t* in, std::size_t inlen) {
  sponge(out, 32, kSha3_256Rate, in, inlen, 0x06);
}

void sha3_256_each(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
                   unsigned count) {
  for (unsigned k = 0; k < count; ++k) sha3_256(out[k], in[k], len[k]);
}

void sha3_512(std::uint8_t out[64], const std::uint8_t* in, std::size_t inlen) {
  sponge(out, 64, kSha3_512Rate, in, inlen, 0x06);
}

void shake256(std::uint8_t* out, std::size_t outlen, const std::uint8_t* in, std::size_t inlen) {
  sponge(out, outlen, kShake256Rate, in, inlen, 0x1f);
}

void xof_absorb(KeccakState& st, const std::uint8_t seed[32], std::uint8_t x, std::uint8_t y) {
  std::uint8_t ext[34];
  std::memcpy(ext, seed, 32);
  ext[32] = x;
  ext[33] = y;
  keccak_absorb_once(st, kShake128Rate, ext, sizeof ext, 0x1f);
}

void prf(std::uint8_t* out, std::size_t outlen, const std::uint8_t key[32], std::uint8_t nonce) {
  std::uint8_t ext[33];
  std::memcpy(ext, key, 32);
  ext[32] = nonce;
  shake256(out, outlen, ext, sizeof ext);
  wipe(ext, sizeof ext);
}

// A plain memset that the compiler must assume is read afterwards: as sure as
// OPENSSL_cleanse, and a vectorised store instead of a call per byte.
void wipe(void* p, std::size_t len) {
  std::memset(p, 0, len);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace velocrin::kyber
