/*
 * Turns a CommandError into its display text; DecryptionFailed ignores the detail, so its
 * different causes read the same to the caller.
 */
#include "crypto_commands/command_error.h"

namespace velocrin {

std::string CommandError::display() const {
  switch (kind_) {
    case Kind::KemError:
      return "KEM error: " + detail_;
    case Kind::EncryptionError:
      return "Encryption error: " + detail_;
    case Kind::DecryptionFailed:
      return "Decryption failed \u2014 wrong key or tampered message";
    case Kind::InvalidKey:
      return "Invalid key: " + detail_;
  }
  return detail_;
}

}  // namespace velocrin
