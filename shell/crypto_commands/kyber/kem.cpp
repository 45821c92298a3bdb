// The CCA-secure KEM of round 3 (Fujisaki-Okamoto with implicit rejection)
// over the IND-CPA layer, and the choice of code path.
#include "crypto_commands/kyber/kem.h"

#include <cstring>

#include "crypto_commands/kyber/indcpa.h"
#include "crypto_commands/kyber/symmetric.h"

namespace velocrin::kyber {
namespace {

static_assert(kPublicKeyBytes == kPkBytes && kSecretKeyBytes == kSkBytes &&
              kCiphertextBytes == kCtBytes && kSeedBytes == kSymBytes);

const Backend& backend(Path path) {
  return path == Path::Avx2 && path_available(Path::Avx2) ? avx2_backend() : portable_backend();
}

// ct_differ: 1 if a and b differ anywhere, else 0, reading every byte.
std::uint8_t ct_differ(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < len; ++i) acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
  // (0 - acc) has its top bit set exactly when acc != 0.
  return static_cast<std::uint8_t>((0u - static_cast<unsigned>(acc)) >> 31);
}

// ct_cmov: r = x where flag is 1, r unchanged where flag is 0.
void ct_cmov(std::uint8_t* r, const std::uint8_t* x, std::size_t len, std::uint8_t flag) {
  // The barrier keeps the compiler from turning the mask back into a branch.
  __asm__("" : "+r"(flag) : :);
  const auto mask = static_cast<std::uint8_t>(-flag);
  for (std::size_t i = 0; i < len; ++i) r[i] = static_cast<std::uint8_t>(r[i] ^ (mask & (r[i] ^ x[i])));
}

// hash_h: H of one input on the path's hashing.
void hash_h(const Backend& be, std::uint8_t out[kSymBytes], const std::uint8_t* in, std::size_t len) {
  std::uint8_t* const outs[] = {out};
  const std::uint8_t* const ins[] = {in};
  be.hash_h(outs, ins, &len, 1);
}

}  // namespace

bool path_available(Path path) {
  if (path == Path::Portable) return true;
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("bmi2") &&
                           __builtin_cpu_supports("popcnt");
  return avx2;
}

Path active_path() {
  static const Path chosen = path_available(Path::Avx2) ? Path::Avx2 : Path::Portable;
  return chosen;
}

void keypair_derand(std::uint8_t pk[kPublicKeyBytes], std::uint8_t sk[kSecretKeyBytes],
                    const std::uint8_t d[kSeedBytes], const std::uint8_t z[kSeedBytes], Path path) {
  const Backend& be = backend(path);
  indcpa_keypair_derand(pk, sk, d, be);
  std::memcpy(sk + kIndCpaSecretKeyBytes, pk, kPkBytes);
  hash_h(be, sk + kSkBytes - 2 * kSymBytes, pk, kPkBytes);
  std::memcpy(sk + kSkBytes - kSymBytes, z, kSymBytes);
}

void encaps_derand(std::uint8_t ct[kCiphertextBytes], std::uint8_t ss[kSharedSecretBytes],
                   const std::uint8_t pk[kPublicKeyBytes], const std::uint8_t m[kSeedBytes], Path path) {
  std::uint8_t buf[2 * kSymBytes];  // H(m) || H(pk), then K_bar || H(c)
  std::uint8_t kr[2 * kSymBytes];   // K_bar || coins
  const Backend& be = backend(path);
  std::uint8_t* const out[] = {buf, buf + kSymBytes};
  const std::uint8_t* const in[] = {m, pk};
  const std::size_t len[] = {kSymBytes, kPkBytes};
  be.hash_h(out, in, len, 2);
  sha3_512(kr, buf, sizeof buf, be.keccak);
  indcpa_enc(ct, buf, pk, kr + kSymBytes, be);
  hash_h(be, kr + kSymBytes, ct, kCtBytes);
  shake256(ss, kSharedSecretBytes, kr, sizeof kr, be.keccak);
  wipe(buf, sizeof buf);
  wipe(kr, sizeof kr);
}

void decaps(std::uint8_t ss[kSharedSecretBytes], const std::uint8_t ct[kCiphertextBytes],
            const std::uint8_t sk[kSecretKeyBytes], Path path) {
  const Backend& be = backend(path);
  const std::uint8_t* pk = sk + kIndCpaSecretKeyBytes;
  const std::uint8_t* h_pk = sk + kSkBytes - 2 * kSymBytes;
  const std::uint8_t* z = sk + kSkBytes - kSymBytes;
  std::uint8_t buf[2 * kSymBytes];  // m'' || H(pk)
  std::uint8_t kr[2 * kSymBytes];   // K_bar' || coins', then K (or z) || H(c)
  std::uint8_t cmp[kCtBytes];

  indcpa_dec(buf, ct, sk, be);
  std::memcpy(buf + kSymBytes, h_pk, kSymBytes);
  sha3_512(kr, buf, sizeof buf, be.keccak);
  indcpa_enc(cmp, buf, pk, kr + kSymBytes, be);
  const std::uint8_t fail = ct_differ(ct, cmp, kCtBytes);
  hash_h(be, kr + kSymBytes, ct, kCtBytes);
  ct_cmov(kr, z, kSymBytes, fail);
  shake256(ss, kSharedSecretBytes, kr, sizeof kr, be.keccak);

  wipe(buf, sizeof buf);
  wipe(kr, sizeof kr);
  wipe(cmp, sizeof cmp);
}

}  // namespace velocrin::kyber
