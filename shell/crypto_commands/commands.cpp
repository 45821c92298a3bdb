#include "crypto_commands/commands.h"

namespace velocrin {
namespace {

Outcome not_implemented(const Args&) { return Outcome::error("not implemented"); }

const std::vector<Command> kCommands = {
    {"generate_identity", {}, not_implemented},
    {"kem_generate", {}, not_implemented},
    {"ecdh_exchange", {{"theirPublicHex", ArgType::String}}, not_implemented},
    {"kem_encapsulate", {{"publicKeyHex", ArgType::String}}, not_implemented},
    {"kem_decapsulate", {{"secretKeyHex", ArgType::String}, {"ciphertextHex", ArgType::String}}, not_implemented},
    {"hkdf_derive", {{"ikmHex", ArgType::String}, {"info", ArgType::String}, {"length", ArgType::U64}}, not_implemented},
    {"derive_master_key", {{"ecdhHex", ArgType::String}, {"kemHex", ArgType::String}}, not_implemented},
    {"aes_encrypt",
     {{"keyHex", ArgType::String}, {"plaintext", ArgType::String}, {"seq", ArgType::U64}, {"msgType", ArgType::String}},
     not_implemented},
    {"aes_decrypt",
     {{"keyHex", ArgType::String},
      {"nonce", ArgType::String},
      {"ciphertext", ArgType::String},
      {"seq", ArgType::U64},
      {"msgType", ArgType::String}},
     not_implemented},
    {"sha256_hash", {{"dataHex", ArgType::String}}, not_implemented},
};

}  // namespace

std::span<const Command> crypto_commands() { return kCommands; }

}  // namespace velocrin
