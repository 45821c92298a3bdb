// AES-256-GCM (SP 800-38D) on libcrypto, which picks the AES-NI and carry-less
// multiply code paths itself when the CPU has them. 96-bit nonce, 128-bit tag
// appended to the ciphertext; the tag check is libcrypto's constant-time one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto_commands/secret.h"

namespace velocrin::aes_gcm {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// GCM's own bound on the plaintext, 2^39 - 256 bits, and the one the
// commands apply to associated data.
inline constexpr std::uint64_t kMaxPlaintextBytes = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kMaxAssociatedBytes = std::uint64_t{1} << 36;

// Ciphertext followed by the tag; nothing when an input is beyond GCM's limits.
std::optional<Bytes> seal(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
                          std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext);

// The plaintext when the tag verifies; nothing otherwise (also when sealed is
// shorter than a tag). No byte of an unauthenticated plaintext is returned.
std::optional<SecretBytes> open(std::span<const std::uint8_t, kKeyBytes> key,
                                std::span<const std::uint8_t, kNonceBytes> nonce,
                                std::span<const std::uint8_t> associated, std::span<const std::uint8_t> sealed);

}  // namespace velocrin::aes_gcm
