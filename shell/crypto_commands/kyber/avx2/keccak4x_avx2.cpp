#include "crypto_commands/kyber/avx2/keccak4x.h"
#include "crypto_commands/kyber/avx2/keccak4x_rounds.h"
#include "crypto_commands/kyber/avx2/avx2.h"
#include "crypto_commands/kyber/symmetric.h"

#include <algorithm>
#include <cstring>

namespace velocrin::kyber::avx2 {

void keccak_f1600_x4_avx2(__m256i s[25]) { permute_x4(s); }

// Here rather than in the AVX-512 file, whose code must not run before it.
bool has_avx512vl() {
  static const bool vl = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return vl;
}

void keccak_f1600_x4(__m256i s[25]) {
  static const auto permute = has_avx512vl() ? keccak_f1600_x4_avx512vl : keccak_f1600_x4_avx2;
  permute(s);
}

void keccak_absorb_once_x4(Keccak4x& st, const std::uint8_t* const in[4], const std::size_t inlen[4],
                           const std::size_t rate[4], std::uint8_t domain) {
  // Each lane's input, domain byte and final padding bit go into a plain
  // copy of the four states, which is then loaded whole.
  alignas(32) std::uint64_t w[25][4] = {};
  for (int k = 0; k < 4; ++k) {
    for (std::size_t i = 0; i < inlen[k] / 8; ++i) std::memcpy(&w[i][k], in[k] + 8 * i, 8);
    for (std::size_t i = inlen[k] & ~std::size_t{7}; i < inlen[k]; ++i)
      w[i / 8][k] |= std::uint64_t{in[k][i]} << (8 * (i % 8));
    w[inlen[k] / 8][k] ^= std::uint64_t{domain} << (8 * (inlen[k] % 8));
    w[(rate[k] - 1) / 8][k] ^= std::uint64_t{0x80} << (8 * ((rate[k] - 1) % 8));
  }
  for (int i = 0; i < 25; ++i) st.s[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[i]));
  wipe(w, sizeof w);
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

namespace {

// SHA3-256 of up to four inputs in the lanes of one four-way state; a lane
// whose input has run out keeps permuting with the others, its digest taken
// after its last block.
void sha3_256_x4(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
                 unsigned count) {
  constexpr std::size_t rate = kSha3_256Rate;
  alignas(32) std::uint64_t w[25][4] = {};
  std::size_t blocks[4] = {}, most = 0;
  for (unsigned k = 0; k < count; ++k) most = std::max(most, blocks[k] = len[k] / rate + 1);
  for (std::size_t b = 0; b < most; ++b) {
    for (unsigned k = 0; k < count; ++k) {
      if (b >= blocks[k]) continue;
      const std::uint8_t* p = in[k] + b * rate;
      const bool last = b + 1 == blocks[k];
      const std::size_t n = last ? len[k] - b * rate : rate;
      for (std::size_t i = 0; i < n / 8; ++i) {
        std::uint64_t v;
        std::memcpy(&v, p + 8 * i, 8);
        w[i][k] ^= v;
      }
      for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) w[i / 8][k] ^= std::uint64_t{p[i]} << (8 * (i % 8));
      if (last) {
        w[n / 8][k] ^= std::uint64_t{0x06} << (8 * (n % 8));
        w[(rate - 1) / 8][k] ^= std::uint64_t{0x80} << (8 * ((rate - 1) % 8));
      }
    }
    keccak_f1600_x4(reinterpret_cast<__m256i*>(w));
    for (unsigned k = 0; k < count; ++k)
      if (b + 1 == blocks[k])
        for (int i = 0; i < 4; ++i) std::memcpy(out[k] + 8 * i, &w[i][k], 8);
  }
  wipe(w, sizeof w);
}

}  // namespace

// With AVX-512VL even one input is faster through the four-way permutation
// than through the scalar one; with AVX2 alone it is not.
void hash_h(std::uint8_t* const out[], const std::uint8_t* const in[], const std::size_t len[],
            unsigned count) {
  if (has_avx512vl()) {
    sha3_256_x4(out, in, len, count);
    return;
  }
  for (unsigned k = 0; k < count; ++k) sha3_256(out[k], in[k], len[k], keccak_f1600_bmi);
}

}  // namespace velocrin::kyber::avx2
