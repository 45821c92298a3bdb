// The functions behind the ten command names, and what they share: reading
// the already-typed arguments and turning any unexpected fault into a failure
// text so that a call always completes.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <variant>

#include "bridge/command.h"
#include "crypto_commands/random.h"

namespace velocrin::commands {

Outcome generate_identity(const Args& args);
Outcome kem_generate(const Args& args);
Outcome ecdh_exchange(const Args& args);
Outcome kem_encapsulate(const Args& args);
Outcome kem_decapsulate(const Args& args);
Outcome hkdf_derive(const Args& args);
Outcome derive_master_key(const Args& args);
Outcome aes_encrypt(const Args& args);
Outcome aes_decrypt(const Args& args);
Outcome sha256_hash(const Args& args);

// The dispatcher hands the arguments in table order with the table's types;
// at() and get<> still throw rather than read past a short or mistyped list.
inline const std::string& text_arg(const Args& args, std::size_t i) { return std::get<std::string>(args.at(i)); }
inline std::uint64_t number_arg(const Args& args, std::size_t i) { return std::get<std::uint64_t>(args.at(i)); }

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <Outcome (*Run)(const Args&)>
Outcome guarded(const Args& args) noexcept {
  try {
    return Run(args);
  } catch (const RandomUnavailable&) {
    return Outcome::error("Geen willekeurige bytes beschikbaar van het systeem");
  } catch (const std::bad_alloc&) {
    return Outcome::error("Onvoldoende geheugen");
  } catch (const std::exception& e) {
    return Outcome::error(std::string("Interne fout: ") + e.what());
  }
}

}  // namespace velocrin::commands
