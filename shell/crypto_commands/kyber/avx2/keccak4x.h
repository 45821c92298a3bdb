// Four Keccak-f[1600] states side by side in 256-bit lanes, for sampling four
// matrix entries or four noise polynomials at once. Only for the AVX2 files.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace velocrin::kyber::avx2 {

struct Keccak4x {
  __m256i s[25];  // lane i of instance k is 64-bit element k of s[i]
};

// keccak_f1600_x4: the four permutations, with AVX-512VL where the CPU has it.
void keccak_f1600_x4(__m256i s[25]);
// The two builds of it, for the tests; the second only where has_avx512vl().
void keccak_f1600_x4_avx2(__m256i s[25]);
void keccak_f1600_x4_avx512vl(__m256i s[25]);
bool has_avx512vl();
// keccak_absorb_once_x4: lane k absorbs in[k] (inlen[k] < rate[k] bytes) at
// its own rate, so one state can run SHAKE-128 and SHAKE-256 side by side.
void keccak_absorb_once_x4(Keccak4x& st, const std::uint8_t* const in[4], const std::size_t inlen[4],
                           const std::size_t rate[4], std::uint8_t domain);
// keccak_squeezeblocks_x4: permutes and writes nblocks blocks of rate bytes
// from every lane (a lane of a smaller rate: its block is the first bytes).
void keccak_squeezeblocks_x4(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2,
                             std::uint8_t* out3, std::size_t nblocks, Keccak4x& st,
                             std::size_t rate);

}  // namespace velocrin::kyber::avx2
