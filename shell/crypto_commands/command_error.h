// CommandError: the failures of the cryptographic commands. It never crosses
// the bridge as a structure, only as its display text.
#pragma once

#include <string>

namespace velocrin {

class CommandError {
 public:
  enum class Kind { KemError, EncryptionError, DecryptionFailed, InvalidKey };

  static CommandError kem_error(std::string detail) { return {Kind::KemError, std::move(detail)}; }
  static CommandError encryption_error(std::string detail) { return {Kind::EncryptionError, std::move(detail)}; }
  static CommandError decryption_failed() { return {Kind::DecryptionFailed, {}}; }
  static CommandError invalid_key(std::string detail) { return {Kind::InvalidKey, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;

 private:
  CommandError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The fixed details the commands use.
namespace detail_text {
inline constexpr const char* kEcdhPublicKey = "Ongeldige ECDH public key";
inline constexpr const char* kKemPublicKey = "Ongeldige KEM public key";
inline constexpr const char* kKemSecretKey = "Ongeldige KEM secret key";
inline constexpr const char* kCiphertext = "Ongeldige ciphertext";
inline constexpr const char* kAesEncrypt = "AES-GCM encrypt mislukt";
}  // namespace detail_text

}  // namespace velocrin
