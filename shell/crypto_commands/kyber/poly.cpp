/*
 * Turns polynomials of 256 int16 coefficients into bytes and back, samples them from noise or
 * uniform bytes, and does the arithmetic between them. Coefficients are signed and often only
 * loosely reduced: poly_add and poly_sub do not reduce, so poly_reduce must come before sums can
 * leave int16. The encoders go through to_unsigned, which adds q at most once, so their input must
 * already lie in [-q, q).
 */
#include "crypto_commands/kyber/poly.h"

#include "crypto_commands/kyber/ntt.h"
#include "crypto_commands/kyber/reduce.h"
#include "crypto_commands/kyber/symmetric.h"

namespace velocrin::kyber {

// round(x * 2^d / q) without a division on secret data: a multiply by
// floor(2^s / q) and a shift, with the rounding offset 1665 instead of q/2
// making up for the truncated constant. Checked against the division for
// every x in [0, q).
void poly_compress(std::uint8_t r[kPolyCompressedBytes], const Poly& a) {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint8_t t[8];
    for (int j = 0; j < 8; ++j) {
      std::uint32_t u = static_cast<std::uint16_t>(to_unsigned(a.coeffs[8 * i + j]));
      // The product may pass 2^32, but the wrap only drops multiples of 16 from the shifted
      // result, which the mask removes anyway. For x = 1664 this gives 28289 * 80635 >> 28 = 8; x
      // = 3328 rounds to 16 and so becomes 0.
      u = ((u << 4) + 1665) * 80635u >> 28;
      t[j] = static_cast<std::uint8_t>(u & 15);
    }
    r[4 * i + 0] = static_cast<std::uint8_t>(t[0] | (t[1] << 4));
    r[4 * i + 1] = static_cast<std::uint8_t>(t[2] | (t[3] << 4));
    r[4 * i + 2] = static_cast<std::uint8_t>(t[4] | (t[5] << 4));
    r[4 * i + 3] = static_cast<std::uint8_t>(t[6] | (t[7] << 4));
  }
}

void poly_decompress(Poly& r, const std::uint8_t a[kPolyCompressedBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    // The + 8 rounds to nearest before the division by 16: nibble 8 gives (26632 + 8) >> 4 = 1665.
    // The largest result is 3121, so the output is already below q.
    r.coeffs[2 * i] = static_cast<std::int16_t>(((a[i] & 15) * kQ + 8) >> 4);
    r.coeffs[2 * i + 1] = static_cast<std::int16_t>(((a[i] >> 4) * kQ + 8) >> 4);
  }
}

void poly_compress10(std::uint8_t r[320], const Poly& a) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint16_t t[4];
    for (int j = 0; j < 4; ++j) {
      std::uint64_t u = static_cast<std::uint16_t>(to_unsigned(a.coeffs[4 * i + j]));
      // Here u must be 64 bits wide: the result sits above bit 32, which a 32-bit product would
      // lose. Values near q round to 1024, and the mask turns that into 0.
      u = ((u << 10) + 1665) * 1290167u >> 32;
      t[j] = static_cast<std::uint16_t>(u & 0x3ff);
    }
    // Four 10-bit values fill five bytes, low bits first; poly_decompress10 undoes exactly these
    // shifts.
    r[5 * i + 0] = static_cast<std::uint8_t>(t[0]);
    r[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    r[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    r[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    r[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void poly_decompress10(Poly& r, const std::uint8_t a[320]) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = a + 5 * i;
    const std::uint32_t t[4] = {
        (b[0] | (std::uint32_t{b[1]} << 8)) & 0x3ff, ((b[1] >> 2) | (std::uint32_t{b[2]} << 6)) & 0x3ff,
        ((b[2] >> 4) | (std::uint32_t{b[3]} << 4)) & 0x3ff, ((b[3] >> 6) | (std::uint32_t{b[4]} << 2)) & 0x3ff};
    for (int j = 0; j < 4; ++j)
      r.coeffs[4 * i + j] = static_cast<std::int16_t>((t[j] * kQ + 512) >> 10);
  }
}

void poly_tobytes(std::uint8_t r[kPolyBytes], const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto t0 = static_cast<std::uint16_t>(to_unsigned(a.coeffs[2 * i]));
    const auto t1 = static_cast<std::uint16_t>(to_unsigned(a.coeffs[2 * i + 1]));
    r[3 * i + 0] = static_cast<std::uint8_t>(t0);
    // The middle byte is shared: the top four bits of t0 sit below the low four of t1. For t0 =
    // 0xabc and t1 = 0x123 the bytes are bc 3a 12.
    r[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

void poly_frombytes(Poly& r, const std::uint8_t a[kPolyBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    r.coeffs[2 * i] = static_cast<std::int16_t>((a[3 * i] | (a[3 * i + 1] << 8)) & 0xfff);
    r.coeffs[2 * i + 1] = static_cast<std::int16_t>(((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4)) & 0xfff);
  }
}

void poly_frommsg(Poly& r, const std::uint8_t msg[kSymBytes]) {
  for (unsigned i = 0; i < kSymBytes; ++i)
    for (int j = 0; j < 8; ++j) {
      // A set bit becomes the mask 0xffff and a clear one 0, so the coefficient is 1665 or 0
      // without branching on the message.
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((msg[i] >> j) & 1));
      r.coeffs[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
}

void poly_tomsg(std::uint8_t msg[kSymBytes], const Poly& a) {
  for (unsigned i = 0; i < kSymBytes; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint32_t t = static_cast<std::uint16_t>(to_unsigned(a.coeffs[8 * i + j]));
      // Rounds 2x/q and keeps the parity, so 833 to 2496 decode as 1 and the rest of [0, q) as 0.
      // Noise added to the 0 or 1665 of poly_frommsg is thereby removed while it stays small
      // enough.
      t = ((t << 1) + 1665) * 80635u >> 28;
      byte = static_cast<std::uint8_t>(byte | ((t & 1) << j));
    }
    msg[i] = byte;
  }
}

void cbd2(Poly& r, const std::uint8_t buf[kNoiseBytes]) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = buf[4 * i] | (std::uint32_t{buf[4 * i + 1]} << 8) |
                            (std::uint32_t{buf[4 * i + 2]} << 16) | (std::uint32_t{buf[4 * i + 3]} << 24);
    // Adds neighbouring bits, leaving sixteen 2-bit fields of value 0 to 2 that cannot carry into
    // each other. Low bits 0111 give the fields 2 and 1, hence the coefficient 2 - 1 = 1; results
    // lie in [-2, 2].
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r.coeffs[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

void poly_getnoise(Poly& r, const std::uint8_t seed[kSymBytes], std::uint8_t nonce) {
  std::uint8_t buf[kNoiseBytes];
  prf(buf, sizeof buf, seed, nonce);
  cbd2(r, buf);
  wipe(buf, sizeof buf);
}

unsigned rej_uniform(std::int16_t* r, unsigned len, const std::uint8_t* buf, std::size_t buflen) {
  unsigned ctr = 0;
  std::size_t pos = 0;
  // Stops when r is full or fewer than three bytes remain, so a result below len means buf ran
  // out. A tail of one or two bytes is ignored; a 168-byte SHAKE-128 block leaves none.
  while (ctr < len && pos + 3 <= buflen) {
    const unsigned v0 = (buf[pos] | (buf[pos + 1] << 8)) & 0xfff;
    const unsigned v1 = ((buf[pos + 1] >> 4) | (buf[pos + 2] << 4)) & 0xfff;
    pos += 3;
    if (v0 < kQ) r[ctr++] = static_cast<std::int16_t>(v0);
    // The count is tested again because v0 may just have filled the last slot.
    if (ctr < len && v1 < kQ) r[ctr++] = static_cast<std::int16_t>(v1);
  }
  return ctr;
}

void poly_ntt(Poly& r) {
  ntt(r.coeffs);
  poly_reduce(r);
}

void poly_invntt_tomont(Poly& r) { invntt_tomont(r.coeffs); }

void poly_basemul_montgomery(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    // Each zeta serves two neighbouring coefficient pairs, the second with its sign flipped, so
    // entries 64 to 127 cover all 128 pairs.
    const std::int16_t zeta = kZetas.v[64 + i];
    basemul(&r.coeffs[4 * i], &a.coeffs[4 * i], &b.coeffs[4 * i], zeta);
    basemul(&r.coeffs[4 * i + 2], &a.coeffs[4 * i + 2], &b.coeffs[4 * i + 2],
            static_cast<std::int16_t>(-zeta));
  }
}

void poly_tomont(Poly& r) {
  // f is 2^32 mod q = 1353. fqmul takes out one factor 2^16, so each coefficient ends up
  // multiplied by 2^16 mod q, which cancels the 2^-16 of an earlier Montgomery product.
  constexpr std::int16_t f = static_cast<std::int16_t>((1ULL << 32) % kQ);
  for (auto& c : r.coeffs) c = fqmul(c, f);
}

void poly_reduce(Poly& r) {
  for (auto& c : r.coeffs) c = barrett_reduce(c);
}

void poly_add(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] + b.coeffs[i]);
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] - b.coeffs[i]);
}

}  // namespace velocrin::kyber
