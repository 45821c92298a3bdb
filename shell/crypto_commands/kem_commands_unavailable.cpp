// Built only while the Kyber-768 library is an interface without code: the
// Kyber commands then answer with a KEM error instead of leaving the shell
// without a link. The build switches to kem_commands.cpp once it has code.
#include "crypto_commands/command_error.h"
#include "crypto_commands/command_functions.h"

namespace velocrin::commands {
namespace {

Outcome unavailable() { return Outcome::error(CommandError::kem_error("Kyber-768 ontbreekt in deze build").display()); }

}  // namespace

Outcome generate_identity(const Args&) { return unavailable(); }
Outcome kem_generate(const Args&) { return unavailable(); }
Outcome kem_encapsulate(const Args&) { return unavailable(); }
Outcome kem_decapsulate(const Args&) { return unavailable(); }

}  // namespace velocrin::commands
