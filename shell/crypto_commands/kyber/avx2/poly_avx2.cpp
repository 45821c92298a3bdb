// Sampling and encodings on the vector path: matrix entries and noise
// polynomials four sponges at a time (rejection sampling with a shuffle table;
// the matrix is public, so the table index may depend on it), and the
// rounding steps without division.
#include <immintrin.h>

#include <cstring>

#include "crypto_commands/kyber/avx2/avx2.h"
#include "crypto_commands/kyber/avx2/keccak4x.h"
#include "crypto_commands/kyber/avx2/reduce_avx2.h"
#include "crypto_commands/kyber/reduce.h"
#include "crypto_commands/kyber/symmetric.h"

namespace velocrin::kyber::avx2 {
namespace {

constexpr std::size_t kMatrixBlocks = 3;  // 504 bytes; 3 divides the rate, so no bytes carry over
constexpr std::size_t kMatrixBuf = kMatrixBlocks * kShake128Rate;
constexpr std::size_t kOverread = 8;      // the last 24-byte step loads 32 bytes

struct alignas(16) ShuffleRow {
  std::uint8_t b[16];
};
struct ShuffleTable {
  ShuffleRow row[256];
};

// Row m moves the 16-bit lanes whose bit is set in m to the front.
ShuffleTable make_shuffle_table() {
  ShuffleTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j)
      if (m & (1 << j)) {
        t.row[m].b[2 * k] = static_cast<std::uint8_t>(2 * j);
        t.row[m].b[2 * k + 1] = static_cast<std::uint8_t>(2 * j + 1);
        ++k;
      }
    for (; k < 8; ++k) t.row[m].b[2 * k] = t.row[m].b[2 * k + 1] = 0x80;
  }
  return t;
}

const ShuffleTable& shuffle_table() {
  static const ShuffleTable t = make_shuffle_table();
  return t;
}

inline __m128i row(const ShuffleTable& t, unsigned m) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(t.row[m].b));
}

// 24 bytes -> sixteen 12-bit values (the unpacking of rejection sampling).
inline __m256i unpack12(const std::uint8_t* p) {
  const __m256i idx = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,
                                       4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  f = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(f, 0x94), idx);
  return _mm256_and_si256(_mm256_blend_epi16(f, _mm256_srli_epi16(f, 4), 0xaa), _mm256_set1_epi16(0xfff));
}

// 20 bytes -> sixteen 10-bit values: each lane gets the two bytes holding its
// value, a multiply moves the value to the top and a shift brings it down.
inline __m256i unpack10(const std::uint8_t* p) {
  const __m256i idx = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,
                                       2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 8, 9, 9, 10, 10, 11);
  __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  f = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(f, 0x94), idx);
  f = _mm256_mullo_epi16(f, _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1));
  return _mm256_srli_epi16(f, 6);
}

// Continues r from ctr with the values below q in buf (buflen a multiple of 3,
// kOverread readable bytes after it); the same sequence as rej_uniform().
unsigned rej_uniform_avx2(std::int16_t* r, unsigned ctr, const std::uint8_t* buf, std::size_t buflen) {
  const ShuffleTable& table = shuffle_table();
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t pos = 0;
  while (ctr <= kN - 16 && pos + 24 <= buflen) {
    const __m256i f = unpack12(buf + pos);
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(q, f)));
    const auto good = static_cast<unsigned>(_pext_u32(bits, 0x55555555u));
    const unsigned m0 = good & 0xff, m1 = good >> 8;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + ctr),
                     _mm_shuffle_epi8(_mm256_castsi256_si128(f), row(table, m0)));
    ctr += static_cast<unsigned>(_mm_popcnt_u32(m0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + ctr),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(f, 1), row(table, m1)));
    ctr += static_cast<unsigned>(_mm_popcnt_u32(m1));
    pos += 24;
  }
  while (ctr < kN && pos + 3 <= buflen) {
    const unsigned v0 = (buf[pos] | (buf[pos + 1] << 8)) & 0xfff;
    const unsigned v1 = ((buf[pos + 1] >> 4) | (buf[pos + 2] << 4)) & 0xfff;
    pos += 3;
    if (v0 < kQ) r[ctr++] = static_cast<std::int16_t>(v0);
    if (ctr < kN && v1 < kQ) r[ctr++] = static_cast<std::int16_t>(v1);
  }
  return ctr;
}

void cbd2_avx2(Poly& r, const std::uint8_t buf[kNoiseBytes]) {
  const __m256i m55 = _mm256_set1_epi8(0x55), m0f = _mm256_set1_epi8(0x0f), m03 = _mm256_set1_epi8(0x03);
  for (int c = 0; c < 4; ++c) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * c));
    // Each nibble of d holds a (bits 0-1) and b (bits 2-3); the coefficient is a - b.
    const __m256i d = _mm256_add_epi8(_mm256_and_si256(t, m55), _mm256_and_si256(_mm256_srli_epi16(t, 1), m55));
    const __m256i lo = _mm256_and_si256(d, m0f);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(d, 4), m0f);
    const __m256i vlo = _mm256_sub_epi8(_mm256_and_si256(lo, m03), _mm256_and_si256(_mm256_srli_epi16(lo, 2), m03));
    const __m256i vhi = _mm256_sub_epi8(_mm256_and_si256(hi, m03), _mm256_and_si256(_mm256_srli_epi16(hi, 2), m03));
    const __m256i u0 = _mm256_unpacklo_epi8(vlo, vhi);  // coefficients 0-15 | 32-47
    const __m256i u1 = _mm256_unpackhi_epi8(vlo, vhi);  // coefficients 16-31 | 48-63
    auto* out = reinterpret_cast<__m256i*>(r.coeffs + 64 * c);
    _mm256_store_si256(out + 0, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(u0)));
    _mm256_store_si256(out + 1, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(u1)));
    _mm256_store_si256(out + 2, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(u0, 1)));
    _mm256_store_si256(out + 3, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(u1, 1)));
  }
}

inline __m256i load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load_unsigned(const std::int16_t* p) { return to_unsigned(load(p)); }

// round(1024 x / q) mod 1024 for sixteen x in [0, q), in 16-bit lanes: with
// the Barrett constant round(2^26 / q), f = mulhi(8x, v) is floor(8192 x / q)
// or one more; the remainder 8192 x - f q, which fits 16 bits either way,
// says which, and a rounding shift by 3 gives the value.
inline __m256i round10(__m256i x) {
  __m256i f = _mm256_mulhi_epi16(_mm256_slli_epi16(x, 3), _mm256_set1_epi16(kBarrettV));
  const __m256i rem = _mm256_sub_epi16(_mm256_slli_epi16(x, 13), _mm256_mullo_epi16(f, _mm256_set1_epi16(kQ)));
  f = _mm256_add_epi16(f, _mm256_srai_epi16(rem, 15));
  return _mm256_and_si256(_mm256_mulhrs_epi16(f, _mm256_set1_epi16(1 << 12)), _mm256_set1_epi16(0x3ff));
}

// Sixteen 10-bit values to 20 bytes: pairs join into 20 bits of a 32-bit
// lane, pairs of those into 40 bits of a 64-bit lane, and a byte shuffle puts
// the first ten bytes of each half where two stores write them in order.
inline void pack10(std::uint8_t out[20], __m256i x) {
  x = _mm256_madd_epi16(x, _mm256_set1_epi32(1 | (1 << 26)));
  x = _mm256_srli_epi64(_mm256_sllv_epi32(x, _mm256_set1_epi64x(12)), 12);
  x = _mm256_shuffle_epi8(x, _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,
                                              9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 8));
  const __m128i hi = _mm256_extracti128_si256(x, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_blend_epi16(_mm256_castsi256_si128(x), hi, 0xe0));
  const auto tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(hi));
  std::memcpy(out + 16, &tail, 4);
}

}  // namespace

namespace {

using MatrixBuf = std::uint8_t[4][kMatrixBuf + kOverread];

// Rejection-samples out[k] (where not null) from lane k of an absorbed
// SHAKE-128 state; the caller has kMatrixBlocks blocks in buf already.
void sample_entries(Keccak4x& st, MatrixBuf& buf, std::int16_t* const out[4]) {
  unsigned ctr[4];
  for (int k = 0; k < 4; ++k) ctr[k] = out[k] ? rej_uniform_avx2(out[k], 0, buf[k], kMatrixBuf) : kN;
  while (ctr[0] < kN || ctr[1] < kN || ctr[2] < kN || ctr[3] < kN) {
    keccak_squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], 1, st, kShake128Rate);
    for (int k = 0; k < 4; ++k)
      if (ctr[k] < kN) ctr[k] = rej_uniform_avx2(out[k], ctr[k], buf[k], kShake128Rate);
  }
}

// Four noise polynomials (of which the first count are kept) from one state.
void noise_batch(Poly* const r[], unsigned count, const std::uint8_t seed[kSymBytes], std::uint8_t nonce0) {
  alignas(32) std::uint8_t buf[4][kShake256Rate];
  std::uint8_t ext[4][kSymBytes + 1];
  for (unsigned k = 0; k < 4; ++k) {
    std::memcpy(ext[k], seed, kSymBytes);
    ext[k][kSymBytes] = static_cast<std::uint8_t>(nonce0 + k);
  }
  const std::uint8_t* const in[4] = {ext[0], ext[1], ext[2], ext[3]};
  const std::size_t len[4] = {sizeof ext[0], sizeof ext[0], sizeof ext[0], sizeof ext[0]};
  const std::size_t rate[4] = {kShake256Rate, kShake256Rate, kShake256Rate, kShake256Rate};
  Keccak4x st;
  keccak_absorb_once_x4(st, in, len, rate, 0x1f);
  keccak_squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], 1, st, kShake256Rate);
  for (unsigned k = 0; k < count; ++k) cbd2_avx2(*r[k], buf[k]);
  wipe(buf, sizeof buf);
  wipe(ext, sizeof ext);
  wipe(&st, sizeof st);
}

}  // namespace

// Nine matrix entries and count noise polynomials in four-way states: entries
// 0-3 and 4-7 fill two, the ninth shares a third with the first three noise
// polynomials (SHAKE-256 lanes beside a SHAKE-128 one), the rest of the noise
// follows four at a time. The matrix is public, the noise secret: every buffer
// that held noise bytes is wiped.
void sample(PolyVec a[kK], const std::uint8_t rho[kSymBytes], bool transposed, Poly* const noise[],
            unsigned count, const std::uint8_t sigma[kSymBytes]) {
  static_assert(kK * kK == 9);
  alignas(32) MatrixBuf buf = {};
  std::uint8_t ext[4][kSymBytes + 2];
  const auto entry = [&](int e) -> std::int16_t* { return a[e / kK].vec[e % kK].coeffs; };
  const auto fill_ext = [&](std::uint8_t* x, int e) {
    const int i = e / kK, j = e % kK;
    std::memcpy(x, rho, kSymBytes);
    x[kSymBytes] = static_cast<std::uint8_t>(transposed ? i : j);
    x[kSymBytes + 1] = static_cast<std::uint8_t>(transposed ? j : i);
  };
  const std::uint8_t* const in[4] = {ext[0], ext[1], ext[2], ext[3]};
  Keccak4x st;

  for (int first = 0; first < 8; first += 4) {
    for (int k = 0; k < 4; ++k) fill_ext(ext[k], first + k);
    const std::size_t len[4] = {sizeof ext[0], sizeof ext[0], sizeof ext[0], sizeof ext[0]};
    const std::size_t rate[4] = {kShake128Rate, kShake128Rate, kShake128Rate, kShake128Rate};
    keccak_absorb_once_x4(st, in, len, rate, 0x1f);
    keccak_squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], kMatrixBlocks, st, kShake128Rate);
    std::int16_t* const out[4] = {entry(first), entry(first + 1), entry(first + 2), entry(first + 3)};
    sample_entries(st, buf, out);
  }

  const unsigned shared = count < 3 ? count : 3;
  fill_ext(ext[0], 8);
  for (unsigned k = 1; k < 4; ++k) {
    std::memcpy(ext[k], sigma, kSymBytes);
    ext[k][kSymBytes] = static_cast<std::uint8_t>(k - 1);
  }
  const std::size_t len[4] = {kSymBytes + 2, kSymBytes + 1, kSymBytes + 1, kSymBytes + 1};
  const std::size_t rate[4] = {kShake128Rate, kShake256Rate, kShake256Rate, kShake256Rate};
  keccak_absorb_once_x4(st, in, len, rate, 0x1f);
  keccak_squeezeblocks_x4(buf[0], buf[1], buf[2], buf[3], kMatrixBlocks, st, kShake128Rate);
  // The noise lanes' output is the first block's first bytes; take it before
  // any further squeeze overwrites it.
  static_assert(kNoiseBytes <= kShake256Rate);
  for (unsigned k = 0; k < shared; ++k) cbd2_avx2(*noise[k], buf[k + 1]);
  std::int16_t* const out[4] = {entry(8), nullptr, nullptr, nullptr};
  sample_entries(st, buf, out);
  wipe(buf, sizeof buf);
  wipe(ext, sizeof ext);
  wipe(&st, sizeof st);

  for (unsigned first = shared; first < count; first += 4)
    noise_batch(noise + first, count - first < 4 ? count - first : 4, sigma, static_cast<std::uint8_t>(first));
}

// round(16x / q) = (mulhi(x, 630) + 1) >> 1 and round(2x / q) = (mulhi(x, 315) + 4) >> 3
// for every x in [0, q); mulhrs does the rounding shift.
void compress_v(std::uint8_t r[kPolyCompressedBytes], const Poly& a) {
  for (int i = 0; i < kN / 64; ++i) {
    __m256i x[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i u = load_unsigned(a.coeffs + 64 * i + 16 * k);
      x[k] = _mm256_and_si256(
          _mm256_mulhrs_epi16(_mm256_mulhi_epi16(u, _mm256_set1_epi16(630)), _mm256_set1_epi16(1 << 14)),
          _mm256_set1_epi16(15));
    }
    // Bytes, then nibble pairs; the two in-lane packs leave the 4-byte groups
    // in the order 0 2 4 6 | 1 3 5 7.
    const __m256i pair = _mm256_set1_epi16(1 | (16 << 8));
    const __m256i lo = _mm256_maddubs_epi16(_mm256_packus_epi16(x[0], x[1]), pair);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_packus_epi16(x[2], x[3]), pair);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + 32 * i), packed);
  }
}

// (n * q + 8) >> 4 = mulhrs(n << 11, q): each byte goes to two lanes, and the
// multiply puts its low nibble (even lane) or high nibble (odd lane) at bit 11.
void decompress_v(Poly& r, const std::uint8_t a[kPolyCompressedBytes]) {
  const __m256i spread = _mm256_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1,
                                          4, -1, 4, -1, 5, -1, 5, -1, 6, -1, 6, -1, 7, -1, 7, -1);
  const __m256i lift = _mm256_setr_epi16(2048, 128, 2048, 128, 2048, 128, 2048, 128, 2048, 128, 2048, 128,
                                         2048, 128, 2048, 128);
  for (int i = 0; i < kN / 16; ++i) {
    std::int64_t w;
    std::memcpy(&w, a + 8 * i, 8);
    __m256i x = _mm256_shuffle_epi8(_mm256_set1_epi64x(w), spread);
    x = _mm256_and_si256(_mm256_mullo_epi16(x, lift), _mm256_set1_epi16(0x7800));
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.coeffs + 16 * i), _mm256_mulhrs_epi16(x, _mm256_set1_epi16(kQ)));
  }
}

void tomsg(std::uint8_t msg[kSymBytes], const Poly& a) {
  for (int i = 0; i < kN / 32; ++i) {
    __m256i b[2];
    for (int h = 0; h < 2; ++h) {
      __m256i x = load_unsigned(a.coeffs + 32 * i + 16 * h);
      x = _mm256_mulhrs_epi16(_mm256_mulhi_epi16(x, _mm256_set1_epi16(315)), _mm256_set1_epi16(1 << 12));
      // bit 0 to all ones, so that the byte pack below keeps the sign bit
      b[h] = _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_and_si256(x, _mm256_set1_epi16(1)));
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(b[0], b[1]), 0xd8);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
    std::memcpy(msg + 4 * i, &bits, 4);
  }
}

void frommsg(Poly& r, const std::uint8_t msg[kSymBytes]) {
  const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                        16384, static_cast<std::int16_t>(0x8000));
  const __m256i half = _mm256_set1_epi16((kQ + 1) / 2);
  for (int i = 0; i < kN / 16; ++i) {
    std::int16_t w;
    std::memcpy(&w, msg + 2 * i, 2);
    const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(w), bit), bit);
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.coeffs + 16 * i), _mm256_and_si256(set, half));
  }
}

void compress_u(std::uint8_t r[kPolyVecCompressedBytes], const PolyVec& a) {
  for (int p = 0; p < kK; ++p)
    for (int i = 0; i < kN / 16; ++i) pack10(r + 320 * p + 20 * i, round10(load_unsigned(a.vec[p].coeffs + 16 * i)));
}

// Sixteen coefficients, reduced to [0, q) first (the vector NTT leaves them
// unreduced), to 24 bytes: a multiply-add joins each pair
// into the low 24 bits of a 32-bit lane, then the three low bytes of every
// lane are gathered to the front.
void tobytes(std::uint8_t r[kPolyVecBytes], const PolyVec& a) {
  const __m256i join = _mm256_set1_epi32(1 | (1 << 28));  // x_even + 4096 * x_odd
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  for (int p = 0; p < kK; ++p)
    for (int i = 0; i < kN / 16; ++i) {
      __m256i x = _mm256_madd_epi16(to_unsigned(barrett(load(a.vec[p].coeffs + 16 * i))), join);
      x = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, gather), compact);
      std::uint8_t* out = r + p * kPolyBytes + 24 * i;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(x));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(x, 1));
    }
}

// The last group of each polynomial is copied out first, so that the 32-byte
// loads never read past the caller's buffer.
void frombytes(PolyVec& r, const std::uint8_t a[kPolyVecBytes]) {
  alignas(32) std::uint8_t last[32] = {};
  for (int p = 0; p < kK; ++p) {
    const std::uint8_t* in = a + p * kPolyBytes;
    for (int i = 0; i < kN / 16 - 1; ++i)
      _mm256_store_si256(reinterpret_cast<__m256i*>(r.vec[p].coeffs + 16 * i), unpack12(in + 24 * i));
    std::memcpy(last, in + kPolyBytes - 24, 24);
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.vec[p].coeffs + kN - 16), unpack12(last));
  }
  wipe(last, sizeof last);
}

// (x * q + 512) >> 10 = mulhrs(x << 5, q) for x < 1024.
void decompress_u(PolyVec& r, const std::uint8_t a[kPolyVecCompressedBytes]) {
  alignas(32) std::uint8_t last[32] = {};
  const __m256i q = _mm256_set1_epi16(kQ);
  for (int p = 0; p < kK; ++p) {
    const std::uint8_t* in = a + 320 * p;
    for (int i = 0; i < kN / 16; ++i) {
      const std::uint8_t* src = in + 20 * i;
      if (i == kN / 16 - 1) {
        std::memcpy(last, src, 20);
        src = last;
      }
      const __m256i x = _mm256_slli_epi16(unpack10(src), 5);
      _mm256_store_si256(reinterpret_cast<__m256i*>(r.vec[p].coeffs + 16 * i), _mm256_mulhrs_epi16(x, q));
    }
  }
}

}  // namespace velocrin::kyber::avx2
