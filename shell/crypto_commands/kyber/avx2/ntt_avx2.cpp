// NTT, inverse NTT and the base multiplication, sixteen coefficients a
// register. Coefficients stay in the portable code's standard order and every
// value is the portable one mod q, but reductions are left out wherever the
// bounds allow, so the two paths agree on every encoded byte (each encoder
// reduces first) rather than on every intermediate coefficient.
// The last three forward layers (first three inverse) work inside registers:
// two registers are regrouped so that butterfly partners sit in different
// registers, then regrouped back.
#include <immintrin.h>

#include "crypto_commands/kyber/avx2/avx2.h"
#include "crypto_commands/kyber/avx2/reduce_avx2.h"
#include "crypto_commands/kyber/ntt.h"
#include "crypto_commands/kyber/reduce.h"

namespace velocrin::kyber::avx2 {
namespace {

struct alignas(32) Lanes {
  std::int16_t v[16];
};

// Zetas laid out lane by lane for the in-register layers and for basemul,
// with their products by q^-1 for Montgomery multiplication.
struct Tables {
  Lanes f8[8], f4[8], f2[8], i8[8], i4[8], i2[8], bm[16];
  Lanes f8q[8], f4q[8], f2q[8], i8q[8], i4q[8], i2q[8], bmq[16];
  std::int16_t z[16], zq[16];  // the zetas of the four outer layers, broadcast whole
};

std::int16_t qinv_times(std::int16_t z) { return static_cast<std::int16_t>(z * kQInv); }

void fill(Lanes& l, Lanes& lq, int lane, std::int16_t z) {
  l.v[lane] = z;
  lq.v[lane] = qinv_times(z);
}

Tables make_tables() {
  Tables t{};
  const auto z = [](int k) { return kZetas.v[k]; };
  for (int m = 0; m < 8; ++m)
    for (int lane = 0; lane < 16; ++lane) {
      fill(t.f8[m], t.f8q[m], lane, z(16 + 2 * m + lane / 8));
      fill(t.f4[m], t.f4q[m], lane, z(32 + 4 * m + lane / 4));
      fill(t.f2[m], t.f2q[m], lane, z(64 + 8 * m + lane / 2));
      fill(t.i8[m], t.i8q[m], lane, z(31 - (2 * m + lane / 8)));
      fill(t.i4[m], t.i4q[m], lane, z(63 - (4 * m + lane / 4)));
      fill(t.i2[m], t.i2q[m], lane, z(127 - (8 * m + lane / 2)));
    }
  for (int k = 1; k < 16; ++k) {
    t.z[k] = z(k);
    t.zq[k] = qinv_times(z(k));
  }
  // basemul: the odd lane of each pair holds the pair's zeta (negated for odd
  // pairs), lane by lane for the sixteen registers of a polynomial.
  for (int g = 0; g < 16; ++g)
    for (int lane = 1; lane < 16; lane += 2) {
      const int pair = 8 * g + lane / 2;
      const std::int16_t zeta = z(64 + pair / 2);
      fill(t.bm[g], t.bmq[g], lane, static_cast<std::int16_t>(pair % 2 == 0 ? zeta : -zeta));
    }
  return t;
}

// Only reached through avx2_backend(), so built on first use on AVX2 CPUs.
const Tables& tables() {
  static const Tables t = make_tables();
  return t;
}

inline __m256i load(const Lanes& l) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(l.v)); }

inline void butterfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = fqmul_pre(b, z, zq);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// The sum is left unreduced: it doubles at most per layer, see invntt_tomont.
inline void inv_butterfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = a;
  a = _mm256_add_epi16(t, b);
  b = fqmul_pre(_mm256_sub_epi16(b, t), z, zq);
}

inline void butterfly_k(__m256i& a, __m256i& b, const Tables& t, int k) {
  butterfly(a, b, _mm256_set1_epi16(t.z[k]), _mm256_set1_epi16(t.zq[k]));
}

inline void inv_butterfly_k(__m256i& a, __m256i& b, const Tables& t, int k) {
  inv_butterfly(a, b, _mm256_set1_epi16(t.z[k]), _mm256_set1_epi16(t.zq[k]));
}

// Regroupings of two registers (a, b) of 16 coefficients each. split8 pairs
// lanes 0-7 with 8-15, split4 pairs 4-lane groups, split2 pairs 2-lane groups;
// each merge undoes its split.
inline void split8(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
  b = _mm256_permute2x128_si256(a, b, 0x31);
  a = x;
}
inline void merge8(__m256i& a, __m256i& b) { split8(a, b); }

inline void split4(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_unpacklo_epi64(a, b);
  b = _mm256_unpackhi_epi64(a, b);
  a = x;
}
inline void merge4(__m256i& a, __m256i& b) { split4(a, b); }

inline void split2(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
  b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
  a = x;
}
inline void merge2(__m256i& a, __m256i& b) { split2(a, b); }

// Half h of a polynomial (eight registers) in and out, and f(a, b, m) on its
// four register pairs, m numbering the pairs over the whole polynomial.
inline void load_half(__m256i v[8], const __m256i* c, int h) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm256_load_si256(c + 8 * h + i);
}
inline void store_half(__m256i* c, int h, const __m256i v[8]) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm256_store_si256(c + 8 * h + i, v[i]);
}
template <typename F>
inline void each_pair(__m256i v[8], int h, F f) {
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) f(v[2 * s], v[2 * s + 1], 4 * h + s);
}

}  // namespace

// The first layer pairs the two halves of the polynomial; every later one
// stays inside a half, so each half goes through them in eight registers.
// Each layer adds less than q to the bound, so no reduction is needed: inputs
// below 4096 (a public key's unreduced values) leave below 4096 + 7q < 2^15.
void ntt(Poly& p) {
  const Tables& t = tables();
  auto* c = reinterpret_cast<__m256i*>(p.coeffs);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    __m256i a = _mm256_load_si256(c + i), b = _mm256_load_si256(c + i + 8);
    butterfly_k(a, b, t, 1);
    _mm256_store_si256(c + i, a);
    _mm256_store_si256(c + i + 8, b);
  }
  for (int h = 0; h < 2; ++h) {
    __m256i v[8];
    load_half(v, c, h);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) butterfly_k(v[i], v[i + 4], t, 2 + h);
#pragma GCC unroll 2
    for (int s = 0; s < 2; ++s)
#pragma GCC unroll 2
      for (int i = 0; i < 2; ++i) butterfly_k(v[4 * s + i], v[4 * s + i + 2], t, 4 + 2 * h + s);
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) butterfly_k(v[2 * s], v[2 * s + 1], t, 8 + 4 * h + s);
    each_pair(v, h, [&](__m256i& a, __m256i& b, int m) {
      split8(a, b);
      butterfly(a, b, load(t.f8[m]), load(t.f8q[m]));
      split4(a, b);
      butterfly(a, b, load(t.f4[m]), load(t.f4q[m]));
      split2(a, b);
      butterfly(a, b, load(t.f2[m]), load(t.f2q[m]));
      merge2(a, b);
      merge4(a, b);
      merge8(a, b);
    });
    store_half(c, h, v);
  }
}

// The same halves in the other order, and the last layer joined with the
// final multiplication. From reduced inputs (|x| <= (q-1)/2) the sums double
// per layer at most, so one Barrett reduction after the fourth layer keeps
// every value, and every difference, below 2^15.
void invntt_tomont(Poly& p) {
  const Tables& t = tables();
  auto* c = reinterpret_cast<__m256i*>(p.coeffs);
  for (int h = 0; h < 2; ++h) {
    __m256i v[8];
    load_half(v, c, h);
    each_pair(v, h, [&](__m256i& a, __m256i& b, int m) {
      split8(a, b);
      split4(a, b);
      split2(a, b);
      inv_butterfly(a, b, load(t.i2[m]), load(t.i2q[m]));
      merge2(a, b);
      inv_butterfly(a, b, load(t.i4[m]), load(t.i4q[m]));
      merge4(a, b);
      inv_butterfly(a, b, load(t.i8[m]), load(t.i8q[m]));
      merge8(a, b);
      inv_butterfly_k(a, b, t, 15 - m);
      a = barrett(a);
    });
#pragma GCC unroll 2
    for (int s = 0; s < 2; ++s)
#pragma GCC unroll 2
      for (int i = 0; i < 2; ++i) inv_butterfly_k(v[4 * s + i], v[4 * s + i + 2], t, 7 - (2 * h + s));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) inv_butterfly_k(v[i], v[i + 4], t, 3 - h);
    store_half(c, h, v);
  }
  const __m256i f = _mm256_set1_epi16(1441);  // 2^32 / 128 mod q
  const __m256i fq = _mm256_set1_epi16(qinv_times(1441));
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    __m256i a = _mm256_load_si256(c + i), b = _mm256_load_si256(c + i + 8);
    inv_butterfly_k(a, b, t, 1);
    _mm256_store_si256(c + i, fqmul_pre(a, f, fq));
    _mm256_store_si256(c + i + 8, fqmul_pre(b, f, fq));
  }
}

// Per pair, r0 = a0 b0 + zeta a1 b1 and r1 = a0 b1 + a1 b0: with b turned
// into (b0, zeta b1) and (b1, b0), both are multiply-adds of the pair (a0, a1),
// summed over the vector in 32 bits and Montgomery-reduced once at the end.
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) {
  const Tables& t = tables();
  const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                        2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  for (int g = 0; g < kN / 16; ++g) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    const __m256i z = load(t.bm[g]), zq = load(t.bmq[g]);
    for (int i = 0; i < kK; ++i) {
      const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.vec[i].coeffs + 16 * g));
      const __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.vec[i].coeffs + 16 * g));
      const __m256i yz = _mm256_blend_epi16(y, fqmul_pre(y, z, zq), 0xaa);
      even = _mm256_add_epi32(even, _mm256_madd_epi16(x, yz));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap)));
    }
    // The low and the high halves of the sums, back in pair order.
    const __m256i lo = _mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xaa);
    const __m256i hi = _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xaa);
    const __m256i m = _mm256_mullo_epi16(lo, _mm256_set1_epi16(kQInv));
    const __m256i reduced = _mm256_sub_epi16(hi, _mm256_mulhi_epi16(m, _mm256_set1_epi16(kQ)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.coeffs + 16 * g), barrett(reduced));
  }
}

}  // namespace velocrin::kyber::avx2

namespace velocrin::kyber::avx2 {

void reduce(Poly& r) {
  for (int i = 0; i < kN / 16; ++i) {
    auto* p = reinterpret_cast<__m256i*>(r.coeffs + 16 * i);
    _mm256_store_si256(p, barrett(_mm256_load_si256(p)));
  }
}

void tomont(Poly& r) {
  constexpr auto f = static_cast<std::int16_t>((1ULL << 32) % kQ);
  const __m256i fv = _mm256_set1_epi16(f), fq = _mm256_set1_epi16(qinv_times(f));
  for (int i = 0; i < kN / 16; ++i) {
    auto* p = reinterpret_cast<__m256i*>(r.coeffs + 16 * i);
    _mm256_store_si256(p, fqmul_pre(_mm256_load_si256(p), fv, fq));
  }
}

}  // namespace velocrin::kyber::avx2
