// ECDH on NIST P-256 (OpenSSL libcrypto). Public keys go out as SEC 1
// uncompressed points; peer keys come in as uncompressed (0x04, 65 bytes),
// compressed (0x02/0x03, 33 bytes) or compact (0x05, 33 bytes: X only, Y the
// smaller of y and p - y), must lie on the curve and must not be the point at
// infinity. Every other first byte or length is refused. Secret scalars are
// 32-byte big-endian integers in [1, n-1].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto_commands/secret.h"

namespace velocrin::p256 {

inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kUncompressedBytes = 65;
inline constexpr std::size_t kShortPointBytes = 33;
inline constexpr std::size_t kSharedBytes = 32;

using PublicKey = std::array<std::uint8_t, kUncompressedBytes>;

struct KeyPair {
  SecretBytes secret;  // kScalarBytes, big-endian
  PublicKey public_key;
};

// A new key pair from the OS random source: 32 random bytes, drawn again while
// they read as zero or as a number not below the group order.
KeyPair generate();

// The public key of a given scalar (big-endian, leading zero bytes allowed);
// nothing when it is zero or not below the group order.
std::optional<PublicKey> public_key_of(std::span<const std::uint8_t> scalar);

// The peer point in uncompressed form; nothing when the encoding is refused.
std::optional<PublicKey> decode_point(std::span<const std::uint8_t> encoded);

// X coordinate of scalar times the peer point, 32 bytes big-endian; nothing
// when the point is refused or the scalar is out of range.
std::optional<SecretBytes> agree(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> their_point);

}  // namespace velocrin::p256
