// Time-stamp-counter ticks of each step and each operation on one code path,
// measured the way the Kyber team's speed test measures (the counter read
// before each of 1000 back-to-back calls, the median of the differences less
// the counter's own cost), so that anchor.sh can set the two side by side.
//
//   kyber_speed avx2|portable      one "name: ticks" line per step
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto_commands/kyber/backend.h"
#include "crypto_commands/kyber/indcpa.h"
#include "crypto_commands/kyber/kem.h"
#include "crypto_commands/kyber/symmetric.h"

namespace {

using namespace velocrin::kyber;

// Prints the median ticks of the low-level steps and then of the whole operations, on the path
// named by the argument. main checks the argument and the CPU, then fills one State with a key
// pair, ciphertext and polynomials before the first measurement. The measured steps share that
// State and overwrite each other's buffers, so their order matters.
constexpr int kRuns = 1000;

// Takes the smallest gap of 100,000 empty readings, since interrupts and other disturbances can
// only lengthen one.
std::uint64_t counter_overhead() {
  std::uint64_t best = UINT64_MAX;
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t t0 = __rdtsc();
    __asm__ __volatile__("");
    best = std::min<std::uint64_t>(best, __rdtsc() - t0);
  }
  return best;
}

template <typename Op>
void measure(const char* name, Op op) {
  // Each lambda has its own type and so its own instantiation of this template, which means the
  // overhead is measured anew for each step.
  static const std::uint64_t overhead = counter_overhead();
  // One more stamp than runs, because 1000 differences need 1001 readings.
  std::vector<std::uint64_t> t(kRuns + 1);
  for (auto& x : t) {
    x = __rdtsc();
    op();
    __asm__ __volatile__("" : : : "memory");
  }
  // Going upwards is safe in place, as t[i + 1] is still a raw stamp when read. Stamps 100, 400
  // and 720 with an overhead of 20 become 280 and 300.
  for (int i = 0; i < kRuns; ++i) t[i] = t[i + 1] - t[i] - overhead;
  // The last element is still a raw stamp and would distort the median.
  t.pop_back();
  std::nth_element(t.begin(), t.begin() + kRuns / 2, t.end());
  std::printf("%s: %llu\n", name, static_cast<unsigned long long>(t[kRuns / 2]));
}

struct State {
  std::array<std::uint8_t, kSymBytes> seed{};
  std::array<std::uint8_t, kPublicKeyBytes> pk{};
  std::array<std::uint8_t, kSecretKeyBytes> sk{};
  std::array<std::uint8_t, kCiphertextBytes> ct{};
  std::array<std::uint8_t, kSharedSecretBytes> ss{};
  PolyVec matrix[kK];
  Poly p[7];
  KeccakState keccak{};
};

}  // namespace

int main(int argc, char** argv) {
  const bool avx2 = argc == 2 && std::strcmp(argv[1], "avx2") == 0;
  // The count is tested first, so strcmp never sees a missing argument.
  if (argc != 2 || (!avx2 && std::strcmp(argv[1], "portable") != 0)) {
    std::fprintf(stderr, "usage: %s avx2|portable\n", argv[0]);
    return 2;
  }
  const Path path = avx2 ? Path::Avx2 : Path::Portable;
  if (!path_available(path)) {
    std::fprintf(stderr, "this CPU lacks AVX2/BMI2, the vector path cannot run here\n");
    return 1;
  }
  const Backend& be = avx2 ? avx2_backend() : portable_backend();
  static State s;
  for (unsigned i = 0; i < kSymBytes; ++i) s.seed[i] = static_cast<std::uint8_t>(i);
  keypair_derand(s.pk.data(), s.sk.data(), s.seed.data(), s.seed.data(), path);
  encaps_derand(s.ct.data(), s.ss.data(), s.pk.data(), s.seed.data(), path);
  Poly* const seven[7] = {&s.p[0], &s.p[1], &s.p[2], &s.p[3], &s.p[4], &s.p[5], &s.p[6]};
  be.sample(s.matrix, s.seed.data(), false, seven, 7, s.seed.data());

  measure("keccak_f1600", [&] { be.keccak(s.keccak.s); });
  // hash_h takes arrays of outputs, inputs and lengths with a count; this is a batch of one.
  std::uint8_t* const h_out[] = {s.ss.data()};
  const std::uint8_t* const h_in[] = {s.pk.data()};
  const std::size_t h_len[] = {kPublicKeyBytes};
  measure("hash_h_pk", [&] { be.hash_h(h_out, h_in, h_len, 1); });
  measure("sample_enc", [&] { be.sample(s.matrix, s.seed.data(), true, seven, 7, s.seed.data()); });
  // Works in place, so each call transforms the result of the one before; only the time matters,
  // not the value.
  measure("ntt", [&] { be.ntt(s.p[0]); });
  measure("invntt", [&] { be.invntt_tomont(s.p[0]); });
  measure("basemul_acc", [&] { be.basemul_acc(s.p[0], s.matrix[0], s.matrix[1]); });
  measure("tomsg", [&] { be.tomsg(s.ss.data(), s.p[0]); });
  measure("frommsg", [&] { be.frommsg(s.p[0], s.ss.data()); });
  // The compressed v follows the compressed u in the ciphertext, hence the offset.
  measure("compress_v", [&] { be.compress_v(s.ct.data() + kPolyVecCompressedBytes, s.p[0]); });
  measure("decompress_v", [&] { be.decompress_v(s.p[0], s.ct.data() + kPolyVecCompressedBytes); });
  measure("compress_u", [&] { be.compress_u(s.ct.data(), s.matrix[0]); });
  measure("decompress_u", [&] { be.decompress_u(s.matrix[0], s.ct.data()); });
  measure("tobytes", [&] { be.tobytes(s.sk.data(), s.matrix[0]); });
  measure("frombytes", [&] { be.frombytes(s.matrix[0], s.sk.data()); });

  // The steps above overwrote ct and ss, so both are made again from pk, which they left alone.
  encaps_derand(s.ct.data(), s.ss.data(), s.pk.data(), s.seed.data(), path);
  // Also rewrites the start of sk, which the tobytes step had overwritten, so indcpa_dec below
  // gets a key that matches pk.
  measure("indcpa_keypair", [&] { indcpa_keypair_derand(s.pk.data(), s.sk.data(), s.seed.data(), be); });
  measure("indcpa_enc", [&] { indcpa_enc(s.ct.data(), s.ss.data(), s.pk.data(), s.seed.data(), be); });
  measure("indcpa_dec", [&] { indcpa_dec(s.ss.data(), s.ct.data(), s.sk.data(), be); });
  // Keypair, encaps and decaps run in this order so that each reads what the one before it wrote.
  measure("keypair", [&] { keypair_derand(s.pk.data(), s.sk.data(), s.seed.data(), s.seed.data(), path); });
  measure("encaps", [&] { encaps_derand(s.ct.data(), s.ss.data(), s.pk.data(), s.seed.data(), path); });
  measure("decaps", [&] { decaps(s.ss.data(), s.ct.data(), s.sk.data(), path); });
  return 0;
}
