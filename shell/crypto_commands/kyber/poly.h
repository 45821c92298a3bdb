// Polynomials of Z_q[X]/(X^256 + 1) and their encodings, portable code.
// Coefficients are int16 and not always fully reduced; every encoder maps
// them to [0, q) first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_commands/kyber/params.h"

namespace velocrin::kyber {

struct alignas(32) Poly {
  std::int16_t coeffs[kN];
};

// Encodings (sizes in params.h). compress and tomsg never divide by q.
void poly_compress(std::uint8_t r[kPolyCompressedBytes], const Poly& a);
void poly_decompress(Poly& r, const std::uint8_t a[kPolyCompressedBytes]);
// poly_compress10 / poly_decompress10: one polynomial of the u vector (320 bytes).
void poly_compress10(std::uint8_t r[320], const Poly& a);
void poly_decompress10(Poly& r, const std::uint8_t a[320]);
void poly_tobytes(std::uint8_t r[kPolyBytes], const Poly& a);
// poly_frombytes: 12-bit values as they are (the round-3 code does not reduce).
void poly_frombytes(Poly& r, const std::uint8_t a[kPolyBytes]);
void poly_frommsg(Poly& r, const std::uint8_t msg[kSymBytes]);
void poly_tomsg(std::uint8_t msg[kSymBytes], const Poly& a);

// cbd2: centred binomial noise (eta = 2) from 128 bytes.
void cbd2(Poly& r, const std::uint8_t buf[kNoiseBytes]);
// poly_getnoise: cbd2 of PRF(seed, nonce).
void poly_getnoise(Poly& r, const std::uint8_t seed[kSymBytes], std::uint8_t nonce);

// rej_uniform: appends the 12-bit values below q found in buf to r[0..len);
// returns how many were written. Only used on public matrix seeds.
unsigned rej_uniform(std::int16_t* r, unsigned len, const std::uint8_t* buf, std::size_t buflen);

void poly_ntt(Poly& r);            // ntt, then Barrett reduction
void poly_invntt_tomont(Poly& r);
void poly_basemul_montgomery(Poly& r, const Poly& a, const Poly& b);
void poly_tomont(Poly& r);
void poly_reduce(Poly& r);
void poly_add(Poly& r, const Poly& a, const Poly& b);
void poly_sub(Poly& r, const Poly& a, const Poly& b);

}  // namespace velocrin::kyber
