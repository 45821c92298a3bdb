// Cost of each command through its table entry (argument values already
// read, result JSON built), and of AES-256-GCM alone at message sizes from a
// chat line to the largest file packet. Besides ns, each case reports the
// time-stamp counter ticks per operation ("ticks").
#include <x86intrin.h>

#include <array>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "crypto_commands/aes_gcm.h"
#include "crypto_commands/commands.h"
#include "crypto_commands/hex.h"
#include "crypto_commands/p256.h"

namespace velocrin {
namespace {

// Times commands looked up by name, with their inputs built outside the timed loop. A command case
// prepares its arguments, then run_command finds the entry by linear search, runs it once through
// must, and hands the repeated call to measure. Cases that need earlier output, such as decryption
// and decapsulation, first run the producing command through must. The bare AES-GCM cases skip the
// table and call measure directly. A name that is not in the table throws std::invalid_argument,
// so a misspelt case cannot pass unnoticed.
const Command& command(std::string_view name) {
  for (const Command& c : crypto_commands()) {
    if (c.name == name) return c;
  }
  throw std::invalid_argument(std::string(name));
}

// Turns a failed Outcome into an exception that names the command, so callers read value() only
// from a successful result.
Outcome must(const Command& c, const Args& args) {
  Outcome out = c.run(args);
  if (!out.ok()) throw std::runtime_error(std::string(c.name) + ": " + out.error_text());
  return out;
}

// Runs the body per iteration and adds the average tick count.
template <class Body>
void measure(benchmark::State& state, Body body) {
  const unsigned long long start = __rdtsc();
  for (auto _ : state) body();
  const unsigned long long ticks = __rdtsc() - start;
  // The span covers the whole loop, its own bookkeeping included, and kAvgIterations divides it by
  // the iteration count: 5,000,000 ticks over 1,000 iterations are reported as 5,000.
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kAvgIterations);
}

void run_command(benchmark::State& state, std::string_view name, const Args& args) {
  const Command& c = command(name);
  // The timed loop below does not look at the Outcome, so without this checked run a command that
  // rejects its arguments would be timed on its error path.
  must(c, args);
  measure(state, [&] { benchmark::DoNotOptimize(c.run(args)); });
}

// 64 hex digits make 32 bytes, the key length of AES-256.
const std::string kKey(64, '4');

Args peer_key() { return {hex::encode(p256::generate().public_key)}; }

// Returns the ciphertext and writes the nonce through the last parameter, both in the text form
// found in the JSON, so they go into aes_decrypt unconverted.
std::string sealed_hex(const std::string& plaintext, std::uint64_t seq, const std::string& type, std::string& nonce) {
  const Outcome out = must(command("aes_encrypt"), {kKey, plaintext, seq, type});
  nonce = out.value()["nonce"].get<std::string>();
  return out.value()["ciphertext"].get<std::string>();
}

void BM_ecdh_exchange(benchmark::State& state) { run_command(state, "ecdh_exchange", peer_key()); }
void BM_ecdh_exchange_compressed(benchmark::State& state) {
  const std::string full = hex::encode(p256::generate().public_key);
  const bool odd = (full.back() - '0') & 1;  // last digit 0-9 or a-f: parity survives both
  run_command(state, "ecdh_exchange", {std::string(odd ? "03" : "02") + full.substr(2, 64)});
}
void BM_hkdf_derive_32(benchmark::State& state) {
  run_command(state, "hkdf_derive", {std::string(64, 'a'), std::string("velocrin-chain-A-v2"), std::uint64_t{32}});
}
// 8160 is 255 blocks of 32 bytes, the longest output HKDF allows with a 32-byte hash.
void BM_hkdf_derive_8160(benchmark::State& state) {
  run_command(state, "hkdf_derive", {std::string(64, 'a'), std::string("msg"), std::uint64_t{8160}});
}
void BM_derive_master_key(benchmark::State& state) {
  run_command(state, "derive_master_key", {std::string(64, 'a'), std::string(64, 'b')});
}
// Two hex digits make one byte, so 2048 digits are the 1k of input.
void BM_sha256_hash_1k(benchmark::State& state) { run_command(state, "sha256_hash", {std::string(2048, 'c')}); }

void BM_aes_encrypt(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  run_command(state, "aes_encrypt", {kKey, plaintext, std::uint64_t{42}, std::string("msg")});
  // Set after the loop, when iterations() is final. It counts plaintext bytes, not hex digits, so
  // the rate compares directly with the bare seal case.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
void BM_aes_decrypt(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  std::string nonce;
  const std::string ct = sealed_hex(plaintext, 42, "msg", nonce);
  // Key, seq and type repeat what sealed_hex was given, and the nonce is the one it returned;
  // change them together.
  run_command(state, "aes_decrypt", {kKey, nonce, ct, std::uint64_t{42}, std::string("msg")});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The primitive alone, without hex and JSON.
void BM_aes_gcm_seal(benchmark::State& state) {
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x70);
  const std::array<std::uint8_t, 32> key{};
  const std::array<std::uint8_t, 12> nonce{};
  const std::string ad = "velocrin:42:msg";
  // The span only points into ad, so ad must stay alive until the loop ends.
  const std::span<const std::uint8_t> ad_bytes(reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size());
  measure(state, [&] { benchmark::DoNotOptimize(aes_gcm::seal(key, nonce, ad_bytes, plaintext)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
void BM_aes_gcm_open(benchmark::State& state) {
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x70);
  const std::array<std::uint8_t, 32> key{};
  const std::array<std::uint8_t, 12> nonce{};
  const std::string ad = "velocrin:42:msg";
  const std::span<const std::uint8_t> ad_bytes(reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size());
  const Bytes sealed = *aes_gcm::seal(key, nonce, ad_bytes, plaintext);
  measure(state, [&] {
    auto opened = aes_gcm::open(key, nonce, ad_bytes, sealed);
    // No checked run comes before this loop, unlike in run_command, so each result is tested here
    // and a failure throws instead of counting as a timing.
    if (!opened) throw std::runtime_error("open failed");
    benchmark::DoNotOptimize(opened);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kKiB = 1024, kMiB = 1024 * 1024;
// Starts with an arrow because it continues the pointer that BENCHMARK yields. Each Arg becomes
// one case and reaches the body as state.range(0), the largest being 28 * 1,048,576 = 29,360,128
// bytes.
#define VELOCRIN_AES_SIZES ->Arg(kKiB)->Arg(kMiB)->Arg(28 * kMiB)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_ecdh_exchange);
BENCHMARK(BM_ecdh_exchange_compressed);
BENCHMARK(BM_hkdf_derive_32);
BENCHMARK(BM_hkdf_derive_8160);
BENCHMARK(BM_derive_master_key);
BENCHMARK(BM_sha256_hash_1k);
BENCHMARK(BM_aes_encrypt) VELOCRIN_AES_SIZES;
BENCHMARK(BM_aes_decrypt) VELOCRIN_AES_SIZES;
BENCHMARK(BM_aes_gcm_seal) VELOCRIN_AES_SIZES;
BENCHMARK(BM_aes_gcm_open) VELOCRIN_AES_SIZES;

void BM_generate_identity(benchmark::State& state) { run_command(state, "generate_identity", {}); }
void BM_kem_generate(benchmark::State& state) { run_command(state, "kem_generate", {}); }
void BM_kem_encapsulate(benchmark::State& state) {
  const Outcome pair = must(command("kem_generate"), {});
  run_command(state, "kem_encapsulate", {pair.value()["public_key"].get<std::string>()});
}
void BM_kem_decapsulate(benchmark::State& state) {
  const Outcome pair = must(command("kem_generate"), {});
  // Encapsulates to the public key of the same pair whose secret key is used below, once and
  // before timing starts.
  const Outcome sealed = must(command("kem_encapsulate"), {pair.value()["public_key"].get<std::string>()});
  run_command(state, "kem_decapsulate",
              {pair.value()["secret_key"].get<std::string>(), sealed.value()["ciphertext"].get<std::string>()});
}
BENCHMARK(BM_generate_identity);
BENCHMARK(BM_kem_generate);
BENCHMARK(BM_kem_encapsulate);
BENCHMARK(BM_kem_decapsulate);

}  // namespace
}  // namespace velocrin

BENCHMARK_MAIN();
