// generate_identity, kem_generate, kem_encapsulate and kem_decapsulate: the
// commands over Kyber-768. The randomness they draw (d, z, m), the secret key
// copies and the shared secrets sit in wiping buffers until the call returns.
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto_commands/command_error.h"
#include "crypto_commands/command_functions.h"
#include "crypto_commands/hex.h"
#include "crypto_commands/p256.h"
#include "crypto_commands/random.h"
#include "kyber/kem.h"

namespace velocrin::commands {
namespace {

using nlohmann::ordered_json;

// Both buffers get their full size at construction, because keypair_derand writes through bare
// pointers and is given no lengths.
struct KemKeyPair {
  Bytes public_key = Bytes(kyber::kPublicKeyBytes);
  SecretBytes secret_key = SecretBytes(kyber::kSecretKeyBytes);
};

// One wiping buffer holds both seeds, each half filled by its own draw. The halves go to
// keypair_derand as separate pointers in that order, and the buffer is gone once the pair is
// returned.
KemKeyPair new_kem_key_pair() {
  SecretBytes seeds(2 * kyber::kSeedBytes);
  fill_random(std::span(seeds).first(kyber::kSeedBytes));
  fill_random(std::span(seeds).last(kyber::kSeedBytes));
  KemKeyPair pair;
  kyber::keypair_derand(pair.public_key.data(), pair.secret_key.data(), seeds.data(),
                        seeds.data() + kyber::kSeedBytes);
  return pair;
}

}  // namespace

Outcome generate_identity(const Args&) {
  // Only the public halves leave; both secret keys die with these objects.
  const p256::KeyPair ecdh = p256::generate();
  const KemKeyPair kem = new_kem_key_pair();
  ordered_json identity;
  identity["ecdh"] = hex::encode(ecdh.public_key);
  identity["kem"] = hex::encode(kem.public_key);
  // The outcome here is the JSON as text, whereas kem_generate passes the JSON value itself;
  // callers have to parse this one.
  return Outcome::result(identity.dump());
}

// The secret key leaves with the result and is not kept here, so the caller must hold on to it for
// kem_decapsulate.
Outcome kem_generate(const Args&) {
  const KemKeyPair kem = new_kem_key_pair();
  ordered_json result;
  result["public_key"] = hex::encode(kem.public_key);
  result["secret_key"] = hex::encode(kem.secret_key);
  return Outcome::result(std::move(result));
}

Outcome kem_encapsulate(const Args& args) {
  Bytes public_key;
  if (auto error = hex::decode(text_arg(args, 0), public_key)) return Outcome::error(*error);
  // encaps_derand gets only a pointer, so the exact length has to be established first.
  if (public_key.size() != kyber::kPublicKeyBytes) {
    return Outcome::error(CommandError::invalid_key(detail_text::kKemPublicKey).display());
  }
  // Fresh randomness for each call, so encapsulating twice to one public key gives unrelated
  // secrets.
  SecretBytes m(kyber::kSeedBytes);
  fill_random(m);
  Bytes ciphertext(kyber::kCiphertextBytes);
  SecretBytes shared(kyber::kSharedSecretBytes);
  kyber::encaps_derand(ciphertext.data(), shared.data(), public_key.data(), m.data());
  ordered_json result;
  result["ciphertext"] = hex::encode(ciphertext);
  result["shared_secret"] = hex::encode(shared);
  return Outcome::result(std::move(result));
}

// Both texts are decoded before either length is checked, so bad hex in the ciphertext is reported
// ahead of a secret key of the wrong size.
Outcome kem_decapsulate(const Args& args) {
  SecretBytes secret_key;
  Bytes ciphertext;
  if (auto error = hex::decode(text_arg(args, 0), secret_key)) return Outcome::error(*error);
  if (auto error = hex::decode(text_arg(args, 1), ciphertext)) return Outcome::error(*error);
  if (secret_key.size() != kyber::kSecretKeyBytes) {
    return Outcome::error(CommandError::invalid_key(detail_text::kKemSecretKey).display());
  }
  if (ciphertext.size() != kyber::kCiphertextBytes) {
    return Outcome::error(CommandError::kem_error(detail_text::kCiphertext).display());
  }
  SecretBytes shared(kyber::kSharedSecretBytes);
  // No verdict is read from this call. Under Kyber's implicit rejection, an altered ciphertext of
  // the right size yields an unrelated secret instead of an error, so the mismatch only shows when
  // that secret is used.
  kyber::decaps(shared.data(), ciphertext.data(), secret_key.data());
  return Outcome::result(hex::encode(shared));
}

}  // namespace velocrin::commands
