// Keccak-f[1600] and the sponge for SHA3/SHAKE (FIPS 202). Lanes are stored
// little-endian, so byte i of the state is byte i%8 of lane i/8.
#include "crypto_commands/kyber/symmetric.h"
#include "crypto_commands/kyber/keccak_rounds.h"

#include <cstring>

namespace velocrin::kyber {
namespace {

void xor_bytes(std::uint64_t s[25], const std::uint8_t* in, std::size_t len) {
  for (std::size_t i = 0; i < len / 8; ++i) {
    std::uint64_t w;
    // memcpy lets the input have any alignment; loading the lane directly matches the byte order
    // above only on a little-endian machine.
    std::memcpy(&w, in + 8 * i, 8);
    s[i] ^= w;
  }
  // Picks up the bytes after the last whole lane: for 34 bytes, bytes 32 and 33 go to bits 0 to 15
  // of lane 4.
  for (std::size_t i = len & ~std::size_t{7}; i < len; ++i)
    s[i / 8] ^= std::uint64_t{in[i]} << (8 * (i % 8));
}

}  // namespace

void keccak_f1600(std::uint64_t s[25]) { keccak_rounds(s); }

void keccak_absorb_once(KeccakState& st, std::size_t rate, const std::uint8_t* in,
                        std::size_t inlen, std::uint8_t domain, Permutation permute) {
  std::memset(st.s, 0, sizeof st.s);
  // With >=, an input of exactly rate bytes is permuted here and the padding gets a block of its
  // own. What remains is shorter than rate, so the domain byte always fits.
  while (inlen >= rate) {
    xor_bytes(st.s, in, rate);
    permute(st.s);
    in += rate;
    inlen -= rate;
  }
  xor_bytes(st.s, in, inlen);
  // Both padding bytes are XORed in because they can meet: with inlen = rate - 1, SHA3 gets 0x06 ^
  // 0x80 = 0x86 in the last byte.
  st.s[inlen / 8] ^= std::uint64_t{domain} << (8 * (inlen % 8));
  st.s[(rate - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate - 1) % 8));
}

void keccak_squeezeblocks(std::uint8_t* out, std::size_t nblocks, KeccakState& st,
                          std::size_t rate, Permutation permute) {
  for (; nblocks > 0; --nblocks, out += rate) {
    // Permuting before the copy finishes the block that absorbing left pending, and lets a later
    // call continue the stream where this one stopped.
    permute(st.s);
    std::memcpy(out, st.s, rate);
  }
}

namespace {

// Absorb, then squeeze outlen bytes of any length.
void sponge(std::uint8_t* out, std::size_t outlen, std::size_t rate, const std::uint8_t* in,
            std::size_t inlen, std::uint8_t domain, Permutation permute) {
  KeccakState st;
  keccak_absorb_once(st, rate, in, inlen, domain, permute);
  const std::size_t full = outlen / rate;
  keccak_squeezeblocks(out, full, st, rate, permute);
  // A partial block costs a permutation only when needed. 64 bytes at rate 72 make no full block
  // and a rest of 64.
  if (const std::size_t rest = outlen - full * rate; rest > 0) {
    permute(st.s);
    std::memcpy(out + full * rate, st.s, rest);
  }
  // The permutation can be inverted, so a leftover state could reveal secret input as well as
  // output.
  wipe(&st, sizeof st);
}

}  // namespace

void sha3_256(std::uint8_t out[32], const std::uint8_t* in, std::size_t inlen, Permutation permute) {
  sponge(out, 32, kSha3_256Rate, in, inlen, 0x06, permute);
}

void sha3_256_each(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
                   unsigned count) {
  for (unsigned k = 0; k < count; ++k) sha3_256(out[k], in[k], len[k]);
}

void sha3_512(std::uint8_t out[64], const std::uint8_t* in, std::size_t inlen, Permutation permute) {
  sponge(out, 64, kSha3_512Rate, in, inlen, 0x06, permute);
}

void shake256(std::uint8_t* out, std::size_t outlen, const std::uint8_t* in, std::size_t inlen,
              Permutation permute) {
  // sha3_256 has the same rate, so the domain byte alone keeps the two functions' outputs apart
  // for equal input.
  sponge(out, outlen, kShake256Rate, in, inlen, 0x1f, permute);
}

void xof_absorb(KeccakState& st, const std::uint8_t seed[32], std::uint8_t x, std::uint8_t y) {
  std::uint8_t ext[34];
  std::memcpy(ext, seed, 32);
  ext[32] = x;
  ext[33] = y;
  // Nothing is squeezed yet: the caller draws 168-byte blocks with keccak_squeezeblocks, as many
  // as it needs. Swapping x and y selects a different stream.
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
