// HKDF-SHA-256 (RFC 5869) and SHA-256 on libcrypto. The commands always use
// the salt of 32 zero bytes; the salt parameter exists for known-answer tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto_commands/secret.h"

namespace velocrin {

inline constexpr std::size_t kSha256Bytes = 32;
// 255 blocks of the hash: the most HKDF can expand to.
inline constexpr std::size_t kHkdfMaxLength = 255 * kSha256Bytes;

using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// length must be in [1, kHkdfMaxLength]; callers check it before calling so
// that no buffer is ever made for an impossible length.
SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length);

// With the zero salt of the commands.
SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::size_t length);

}  // namespace velocrin
