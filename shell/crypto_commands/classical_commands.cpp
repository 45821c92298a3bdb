// ecdh_exchange, hkdf_derive, derive_master_key, aes_encrypt, aes_decrypt and
// sha256_hash. Each checks its inputs in the order the command promises and
// keeps secrets only in wiping buffers, so every way out leaves none behind.
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto_commands/aes_gcm.h"
#include "crypto_commands/command_error.h"
#include "crypto_commands/command_functions.h"
#include "crypto_commands/hex.h"
#include "crypto_commands/hkdf.h"
#include "crypto_commands/p256.h"
#include "crypto_commands/random.h"
#include "crypto_commands/utf8.h"

namespace velocrin::commands {
namespace {

using nlohmann::ordered_json;

// Goes into HKDF as the info input, so changing even one character changes every derived master
// key.
constexpr std::string_view kMasterKeyLabel = "velocrin-master-v1";
constexpr std::size_t kMasterKeyBytes = 32;

Outcome fail(const CommandError& error) { return Outcome::error(error.display()); }

// Binds a message to its sequence number and type: 7 and "text" give "velocrin:7:text". Encryption
// and decryption must build the same bytes or the tag check fails. The number is digits only, so
// the colon after it ends it clearly even when msg_type contains colons.
std::string associated_data(std::uint64_t seq, const std::string& msg_type) {
  return "velocrin:" + std::to_string(seq) + ":" + msg_type;
}

// Decodes keyHex into key; the failure text otherwise.
std::optional<std::string> read_aes_key(const std::string& key_hex, SecretBytes& key) {
  if (auto error = hex::decode(key_hex, key)) return error;
  // The callers build fixed-size key spans from this buffer, which is valid only if it holds
  // exactly 32 bytes, that is 64 hex digits.
  if (key.size() != aes_gcm::kKeyBytes) return "Key moet 32 bytes zijn";
  return std::nullopt;
}

}  // namespace

// The key pair is made before the argument is decoded, so a throw from key generation takes
// precedence over a hex failure. The caller gets our public key along with the shared secret,
// because the other side needs that key to reach the same secret.
Outcome ecdh_exchange(const Args& args) {
  const std::string& their_hex = text_arg(args, 0);
  // This key pair lives for this call only; its scalar is wiped on every return.
  const p256::KeyPair ours = p256::generate();
  Bytes theirs;
  if (auto error = hex::decode(their_hex, theirs)) return Outcome::error(*error);
  const std::optional<SecretBytes> shared = p256::agree(ours.secret, theirs);
  if (!shared) return fail(CommandError::invalid_key(detail_text::kEcdhPublicKey));
  ordered_json result;
  result["our_public"] = hex::encode(ours.public_key);
  result["shared"] = hex::encode(*shared);
  return Outcome::result(std::move(result));
}

Outcome hkdf_derive(const Args& args) {
  const std::string& ikm_hex = text_arg(args, 0);
  const std::string& info = text_arg(args, 1);
  const std::uint64_t length = number_arg(args, 2);
  SecretBytes ikm;
  if (auto error = hex::decode(ikm_hex, ikm)) return Outcome::error(*error);
  // Zero must be answered here, as hkdf_sha256 throws on it. It comes after the decoding, so bad
  // hex is still reported when the length is zero.
  if (length == 0) return Outcome::result("");
  // Compared as a 64-bit value before the cast to size_t, so an oversized request cannot shrink
  // into range. The limit is 255 * 32 = 8160 bytes.
  if (length > kHkdfMaxLength) return Outcome::error("HKDF expand failed");
  const SecretBytes okm = hkdf_sha256(ikm, bytes_of(info), static_cast<std::size_t>(length));
  return Outcome::result(hex::encode(okm));
}

Outcome derive_master_key(const Args& args) {
  // Text that is not hex stands for no bytes at all; decode leaves it empty.
  SecretBytes ecdh, kem;
  hex::decode(text_arg(args, 0), ecdh);
  hex::decode(text_arg(args, 1), kem);
  SecretBytes ikm;
  // Room for both parts is reserved up front so that neither insert has to reallocate while secret
  // bytes are in the buffer. The order, ecdh then kem, is part of the derivation; swapping them
  // gives another key.
  ikm.reserve(ecdh.size() + kem.size());
  ikm.insert(ikm.end(), ecdh.begin(), ecdh.end());
  ikm.insert(ikm.end(), kem.begin(), kem.end());
  const std::string_view label = kMasterKeyLabel;
  // The label goes in by length, 18 bytes without a terminating zero.
  const SecretBytes master =
      hkdf_sha256(ikm, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, kMasterKeyBytes);
  return Outcome::result(hex::encode(master));
}

Outcome aes_encrypt(const Args& args) {
  const std::string& key_hex = text_arg(args, 0);
  const std::string& plaintext = text_arg(args, 1);
  const std::uint64_t seq = number_arg(args, 2);
  const std::string& msg_type = text_arg(args, 3);

  SecretBytes key;
  if (auto error = read_aes_key(key_hex, key)) return Outcome::error(*error);
  // A fresh nonce for each call, because GCM loses its protection when a nonce repeats under the
  // same key. The caller gets it back and must supply it again to decrypt.
  std::array<std::uint8_t, aes_gcm::kNonceBytes> nonce{};
  fill_random(nonce);
  const std::string associated = associated_data(seq, msg_type);
  const std::optional<Bytes> sealed = aes_gcm::seal(std::span<const std::uint8_t, aes_gcm::kKeyBytes>(key.data(), key.size()),
                                                    nonce, bytes_of(associated), bytes_of(plaintext));
  if (!sealed) return fail(CommandError::encryption_error(detail_text::kAesEncrypt));

  ordered_json result;
  result["nonce"] = hex::encode(nonce);
  // Includes the tag at the end, the form aes_decrypt expects: 5 bytes of plaintext become 21
  // bytes, or 42 digits.
  result["ciphertext"] = hex::encode(*sealed);
  result["seq"] = seq;
  return Outcome::result(std::move(result));
}

// Inputs are checked in the order key, nonce, ciphertext, and the first failure decides the
// answer. Bad hex in the key returns the decoder's own text, while bad hex in the nonce or
// ciphertext returns the same text as a failed tag.
Outcome aes_decrypt(const Args& args) {
  const std::string& key_hex = text_arg(args, 0);
  const std::string& nonce_hex = text_arg(args, 1);
  const std::string& ciphertext_hex = text_arg(args, 2);
  const std::uint64_t seq = number_arg(args, 3);
  const std::string& msg_type = text_arg(args, 4);

  SecretBytes key;
  if (auto error = read_aes_key(key_hex, key)) return Outcome::error(*error);
  Bytes nonce;
  if (hex::decode(nonce_hex, nonce)) return fail(CommandError::decryption_failed());
  // Needed before the fixed-size nonce span is built below, which requires exactly 12 bytes.
  if (nonce.size() != aes_gcm::kNonceBytes) return Outcome::error("Nonce moet 12 bytes zijn");
  Bytes sealed;
  if (hex::decode(ciphertext_hex, sealed)) return fail(CommandError::decryption_failed());

  const std::string associated = associated_data(seq, msg_type);
  const std::optional<SecretBytes> plaintext =
      aes_gcm::open(std::span<const std::uint8_t, aes_gcm::kKeyBytes>(key.data(), key.size()),
                    std::span<const std::uint8_t, aes_gcm::kNonceBytes>(nonce.data(), nonce.size()),
                    bytes_of(associated), sealed);
  if (!plaintext) return fail(CommandError::decryption_failed());
  // A correct tag proves the bytes unchanged, not that they are text, so UTF-8 is checked before
  // they are returned as a string.
  if (auto error = utf8::validate(*plaintext)) return Outcome::error(*error);
  return Outcome::result(std::string(plaintext->begin(), plaintext->end()));
}

// Hashes the decoded bytes, not the hex text: "6162" is hashed as the two bytes of "ab". Digits in
// either case therefore give the same digest.
Outcome sha256_hash(const Args& args) {
  Bytes data;
  if (auto error = hex::decode(text_arg(args, 0), data)) return Outcome::error(*error);
  return Outcome::result(hex::encode(sha256(data)));
}

}  // namespace velocrin::commands
