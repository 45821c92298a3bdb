// Keccak-f[1600] and the sponge for SHA3/SHAKE (FIPS 202). Lanes are stored
// little-endian, so byte i of the state is byte i%8 of lane i/8.
#include "crypto_commands/kyber/symmetric.h"

#include <cstring>

namespace velocrin::kyber {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation of lane x + 5y (rho), and the lane that pi moves it to.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
constexpr int pi_target(int i) {
  const int x = i % 5, y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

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
    for (int i = 0; i < 25; ++i) b[pi_target(i)] = rol(a[i] ^ d[i % 5], kRho[i]);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y5 = i - x;
      a[i] = b[i] ^ (~b[y5 + (x + 1) % 5] & b[y5 + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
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
