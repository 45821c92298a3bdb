// Every size of Kyber-768 (round 3) in one place; the other files derive theirs
// from these.
#pragma once

#include <cstddef>

namespace velocrin::kyber {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;
inline constexpr int kEta1 = 2;
inline constexpr int kEta2 = 2;
inline constexpr int kDu = 10;
inline constexpr int kDv = 4;

inline constexpr std::size_t kSymBytes = 32;
inline constexpr std::size_t kPolyBytes = 384;
inline constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
inline constexpr std::size_t kPolyCompressedBytes = 128;             // dv = 4
inline constexpr std::size_t kPolyVecCompressedBytes = kK * 320;     // du = 10
inline constexpr std::size_t kNoiseBytes = kEta1 * kN / 4;           // PRF output per polynomial

inline constexpr std::size_t kIndCpaPublicKeyBytes = kPolyVecBytes + kSymBytes;
inline constexpr std::size_t kIndCpaSecretKeyBytes = kPolyVecBytes;
inline constexpr std::size_t kIndCpaBytes = kPolyVecCompressedBytes + kPolyCompressedBytes;

inline constexpr std::size_t kPkBytes = kIndCpaPublicKeyBytes;
inline constexpr std::size_t kSkBytes = kIndCpaSecretKeyBytes + kIndCpaPublicKeyBytes + 2 * kSymBytes;
inline constexpr std::size_t kCtBytes = kIndCpaBytes;

static_assert(kPkBytes == 1184 && kSkBytes == 2400 && kCtBytes == 1088);
// One noise routine serves both distributions.
static_assert(kEta1 == 2 && kEta2 == 2);

}  // namespace velocrin::kyber
