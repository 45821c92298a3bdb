// Kyber-768 of the third NIST round (not FIPS 203 ML-KEM; the two do not
// interoperate). Constant time in every secret. The deterministic entry points
// take the randomness as arguments so known-answer tests can drive them; the
// commands draw it from the OS random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velocrin::kyber {

inline constexpr std::size_t kPublicKeyBytes = 1184;
inline constexpr std::size_t kSecretKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;

enum class Path { Portable, Avx2 };

// The path chosen once per process from the CPU's feature flags.
Path active_path();
// Whether this CPU can run the given path.
bool path_available(Path path);

// keypair from d (first 32 random bytes) and z (implicit-rejection secret).
void keypair_derand(std::uint8_t pk[kPublicKeyBytes], std::uint8_t sk[kSecretKeyBytes],
                    const std::uint8_t d[kSeedBytes], const std::uint8_t z[kSeedBytes],
                    Path path = active_path());
// encapsulation from m (32 random bytes, hashed before use as round 3 does).
void encaps_derand(std::uint8_t ct[kCiphertextBytes], std::uint8_t ss[kSharedSecretBytes],
                   const std::uint8_t pk[kPublicKeyBytes], const std::uint8_t m[kSeedBytes],
                   Path path = active_path());
// decapsulation with implicit rejection: never fails, a bad ciphertext gives
// a pseudo-random secret derived from z.
void decaps(std::uint8_t ss[kSharedSecretBytes], const std::uint8_t ct[kCiphertextBytes],
            const std::uint8_t sk[kSecretKeyBytes], Path path = active_path());

}  // namespace velocrin::kyber
