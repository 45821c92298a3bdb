#include "crypto_commands/kyber/avx2/keccak4x.h"
#include "crypto_commands/kyber/keccak_tables.h"

#include <cstring>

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

}  // namespace

void keccak_f1600_x4(__m256i s[25]) {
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

void keccak_absorb_once_x4(Keccak4x& st, std::size_t rate, const std::uint8_t* in0,
                           const std::uint8_t* in1, const std::uint8_t* in2,
                           const std::uint8_t* in3, std::size_t inlen, std::uint8_t domain) {
  // Whole input words go straight into the lanes; the last partial word
  // carries the domain byte, and the rate's last byte the final padding bit.
  const std::uint8_t* in[4] = {in0, in1, in2, in3};
  const std::size_t words = inlen / 8;
  for (std::size_t i = 0; i < 25; ++i) st.s[i] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < words; ++i) {
    long long w[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&w[k], in[k] + 8 * i, 8);
    st.s[i] = _mm256_set_epi64x(w[3], w[2], w[1], w[0]);
  }
  long long tail[4];
  for (int k = 0; k < 4; ++k) {
    std::uint64_t t = std::uint64_t{domain} << (8 * (inlen % 8));
    for (std::size_t b = 0; b < inlen % 8; ++b) t |= std::uint64_t{in[k][8 * words + b]} << (8 * b);
    tail[k] = static_cast<long long>(t);
  }
  st.s[words] = _mm256_set_epi64x(tail[3], tail[2], tail[1], tail[0]);
  st.s[(rate - 1) / 8] = _mm256_xor_si256(
      st.s[(rate - 1) / 8], _mm256_set1_epi64x(static_cast<long long>(0x80ULL << (8 * ((rate - 1) % 8)))));
  for (auto& t : tail) t = 0;
  __asm__ __volatile__("" : : "r"(tail) : "memory");
}

void keccak_squeezeblocks_x4(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2,
                             std::uint8_t* out3, std::size_t nblocks, Keccak4x& st,
                             std::size_t rate) {
  std::uint8_t* out[4] = {out0, out1, out2, out3};
  for (; nblocks > 0; --nblocks) {
    keccak_f1600_x4(st.s);
    for (std::size_t i = 0; i < rate / 8; ++i) {
      const __m128i lo = _mm256_castsi256_si128(st.s[i]);
      const __m128i hi = _mm256_extracti128_si256(st.s[i], 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[0] + 8 * i), lo);
      _mm_storeh_pd(reinterpret_cast<double*>(out[1] + 8 * i), _mm_castsi128_pd(lo));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[2] + 8 * i), hi);
      _mm_storeh_pd(reinterpret_cast<double*>(out[3] + 8 * i), _mm_castsi128_pd(hi));
    }
    for (auto& o : out) o += rate;
  }
}

}  // namespace velocrin::kyber::avx2
