// The IND-CPA public-key encryption under the KEM, over one code path.
#pragma once

#include <cstdint>

#include "crypto_commands/kyber/backend.h"

namespace velocrin::kyber {

// indcpa_keypair_derand: pk (1184 bytes) and sk = s_hat (1152 bytes) from d.
void indcpa_keypair_derand(std::uint8_t pk[kIndCpaPublicKeyBytes],
                           std::uint8_t sk[kIndCpaSecretKeyBytes],
                           const std::uint8_t d[kSymBytes], const Backend& be);
// indcpa_enc: c (1088 bytes) encrypting m under pk with the coins.
void indcpa_enc(std::uint8_t c[kIndCpaBytes], const std::uint8_t m[kSymBytes],
                const std::uint8_t pk[kIndCpaPublicKeyBytes],
                const std::uint8_t coins[kSymBytes], const Backend& be);
// indcpa_dec: the 32-byte message of c under sk.
void indcpa_dec(std::uint8_t m[kSymBytes], const std::uint8_t c[kIndCpaBytes],
                const std::uint8_t sk[kIndCpaSecretKeyBytes], const Backend& be);

}  // namespace velocrin::kyber
