/*
 * Binds each command name to its argument list and its function, wrapped in guarded so that a
 * standard exception becomes an error outcome.
 */
#include "crypto_commands/commands.h"

#include "crypto_commands/command_functions.h"

namespace velocrin {
namespace {

using commands::guarded;

// Argument order must match the indexes the functions read: aes_encrypt takes seq at index 2 as a
// U64. A type mismatch there throws and ends as an "Interne fout" text, but two swapped strings
// would go unnoticed.
const std::vector<Command> kCommands = {
    {"generate_identity", {}, guarded<commands::generate_identity>},
    {"kem_generate", {}, guarded<commands::kem_generate>},
    {"ecdh_exchange", {{"theirPublicHex", ArgType::String}}, guarded<commands::ecdh_exchange>},
    {"kem_encapsulate", {{"publicKeyHex", ArgType::String}}, guarded<commands::kem_encapsulate>},
    {"kem_decapsulate",
     {{"secretKeyHex", ArgType::String}, {"ciphertextHex", ArgType::String}},
     guarded<commands::kem_decapsulate>},
    {"hkdf_derive",
     {{"ikmHex", ArgType::String}, {"info", ArgType::String}, {"length", ArgType::U64}},
     guarded<commands::hkdf_derive>},
    {"derive_master_key", {{"ecdhHex", ArgType::String}, {"kemHex", ArgType::String}}, guarded<commands::derive_master_key>},
    {"aes_encrypt",
     {{"keyHex", ArgType::String}, {"plaintext", ArgType::String}, {"seq", ArgType::U64}, {"msgType", ArgType::String}},
     guarded<commands::aes_encrypt>},
    {"aes_decrypt",
     {{"keyHex", ArgType::String},
      {"nonce", ArgType::String},
      {"ciphertext", ArgType::String},
      {"seq", ArgType::U64},
      {"msgType", ArgType::String}},
     guarded<commands::aes_decrypt>},
    {"sha256_hash", {{"dataHex", ArgType::String}}, guarded<commands::sha256_hash>},
};

}  // namespace

// The view stays valid while the program runs. The vector is filled during startup, so static
// initialisers in other source files must not rely on it.
std::span<const Command> crypto_commands() { return kCommands; }

}  // namespace velocrin
