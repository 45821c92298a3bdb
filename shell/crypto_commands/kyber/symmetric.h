// Keccak and the hash functions built on it: H = SHA3-256, G = SHA3-512,
// XOF = SHAKE-128, PRF and KDF = SHAKE-256. Our own sponge, because OpenSSL 3.0
// cannot squeeze SHAKE incrementally, which matrix sampling needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velocrin::kyber {

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

struct KeccakState {
  std::uint64_t s[25];
};

// keccak_f1600: the 24-round permutation, in place.
void keccak_f1600(std::uint64_t s[25]);
// Every sponge below runs on keccak_f1600 unless given another build of it.
using Permutation = void (*)(std::uint64_t s[25]);

// keccak_absorb_once: resets st, absorbs in (any length) with the domain byte
// and the final padding bit, ready for squeezing rate-sized blocks.
void keccak_absorb_once(KeccakState& st, std::size_t rate, const std::uint8_t* in,
                        std::size_t inlen, std::uint8_t domain, Permutation permute = keccak_f1600);
// keccak_squeezeblocks: permutes and writes nblocks full blocks of rate bytes.
void keccak_squeezeblocks(std::uint8_t* out, std::size_t nblocks, KeccakState& st,
                          std::size_t rate, Permutation permute = keccak_f1600);

void sha3_256(std::uint8_t out[32], const std::uint8_t* in, std::size_t inlen,
              Permutation permute = keccak_f1600);
// sha3_256_each: out[k] = SHA3-256(in[k], len[k]) for k < count, one by one.
void sha3_256_each(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
                   unsigned count);
void sha3_512(std::uint8_t out[64], const std::uint8_t* in, std::size_t inlen,
              Permutation permute = keccak_f1600);
void shake256(std::uint8_t* out, std::size_t outlen, const std::uint8_t* in, std::size_t inlen,
              Permutation permute = keccak_f1600);

// xof_absorb: SHAKE-128 over seed || x || y (matrix entry sampling).
void xof_absorb(KeccakState& st, const std::uint8_t seed[32], std::uint8_t x, std::uint8_t y);
// prf: SHAKE-256(key || nonce), outlen bytes.
void prf(std::uint8_t* out, std::size_t outlen, const std::uint8_t key[32], std::uint8_t nonce);

// wipe: overwrite a secret so the compiler cannot drop the store.
void wipe(void* p, std::size_t len);

}  // namespace velocrin::kyber
