// Key generation, encapsulation and decapsulation on each code path, in ns
// and in time-stamp-counter ticks per operation (the unit the team's own
// figures use). Paths this CPU cannot run are skipped with a message.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <array>
#include <cstdint>

#include "crypto_commands/kyber/kem.h"

namespace {

using namespace velocrin::kyber;

// Times three KEM operations on a chosen path, using buffers that already hold a matching key
// pair, ciphertext and shared secret. The three case functions pass a small lambda to run, which
// checks the path, builds the Fixture untimed and calls the lambda once per iteration. Results
// overwrite the Fixture in place, and the fixed seeds make each iteration repeat the same work.
struct Fixture {
  std::array<std::uint8_t, kSeedBytes> d{}, z{}, m{};
  std::array<std::uint8_t, kPublicKeyBytes> pk{};
  std::array<std::uint8_t, kSecretKeyBytes> sk{};
  std::array<std::uint8_t, kCiphertextBytes> ct{};
  std::array<std::uint8_t, kSharedSecretBytes> ss{};

  explicit Fixture(Path path) {
    // The casts keep the low byte: at i = 20, m gets 260 - 256 = 4.
    for (unsigned i = 0; i < kSeedBytes; ++i) {
      d[i] = static_cast<std::uint8_t>(i);
      z[i] = static_cast<std::uint8_t>(i * 7);
      m[i] = static_cast<std::uint8_t>(i * 13);
    }
    // Must come first: encaps_derand reads the pk written here, and decaps later needs sk and ct
    // from one pair.
    keypair_derand(pk.data(), sk.data(), d.data(), z.data(), path);
    encaps_derand(ct.data(), ss.data(), pk.data(), m.data(), path);
  }
};

template <typename Op>
void run(benchmark::State& state, Path path, Op op) {
  // Tested before the Fixture exists, because its constructor already runs code on this path.
  if (!path_available(path)) {
    state.SkipWithError("this CPU lacks AVX2/BMI2");
    return;
  }
  Fixture f(path);
  std::uint64_t ticks = 0;
  for (auto _ : state) {
    const std::uint64_t t0 = __rdtsc();
    op(f, path);
    // Only the operation lies between the two readings, so loop and barrier costs stay out of the
    // ticks.
    ticks += __rdtsc() - t0;
    benchmark::DoNotOptimize(f.ss.data());
    benchmark::ClobberMemory();
  }
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kAvgIterations);
}

void keypair(benchmark::State& state, Path path) {
  run(state, path, [](Fixture& f, Path p) { keypair_derand(f.pk.data(), f.sk.data(), f.d.data(), f.z.data(), p); });
}
void encaps(benchmark::State& state, Path path) {
  run(state, path, [](Fixture& f, Path p) { encaps_derand(f.ct.data(), f.ss.data(), f.pk.data(), f.m.data(), p); });
}
void decaps_op(benchmark::State& state, Path path) {
  run(state, path, [](Fixture& f, Path p) { decaps(f.ss.data(), f.ct.data(), f.sk.data(), p); });
}

BENCHMARK_CAPTURE(keypair, portable, Path::Portable);
BENCHMARK_CAPTURE(encaps, portable, Path::Portable);
BENCHMARK_CAPTURE(decaps_op, portable, Path::Portable);
BENCHMARK_CAPTURE(keypair, avx2, Path::Avx2);
BENCHMARK_CAPTURE(encaps, avx2, Path::Avx2);
BENCHMARK_CAPTURE(decaps_op, avx2, Path::Avx2);

}  // namespace

BENCHMARK_MAIN();
