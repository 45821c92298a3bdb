#include "crypto_commands/hkdf.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace velocrin {
namespace {

// Written out over HMAC rather than through libcrypto's HKDF, which refuses
// an info longer than 32 KiB; hkdf_derive takes an info text of any length.

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC-SHA-256 context without a key, made once: copying it skips the
// algorithm and digest look-ups that dominate a short derivation.
const EVP_MAC_CTX* hmac_prototype() {
  static const EVP_MAC_CTX* prototype = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac == nullptr) throw std::runtime_error("HMAC is not available in libcrypto");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx == nullptr || !EVP_MAC_CTX_set_params(ctx, params)) throw std::runtime_error("HMAC setup failed");
    return ctx;
  }();
  return prototype;
}

// HMAC-SHA-256 under one key, for any number of messages: the digest is
// looked up and the key padded once, not per block.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key)
      : ctx_(EVP_MAC_CTX_dup(hmac_prototype())) {
    static const std::uint8_t kNoKey[1] = {0};
    if (!ctx_) throw std::bad_alloc();
    // An empty key is valid HMAC input; OpenSSL wants a pointer all the same.
    const std::uint8_t* key_data = key.empty() ? kNoKey : key.data();
    if (!EVP_MAC_init(ctx_.get(), key_data, key.size(), nullptr)) throw std::runtime_error("HMAC init failed");
  }

  // The MAC of the concatenation of parts.
  void mac(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t out[kSha256Bytes]) {
    if (used_ && !EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr)) throw std::runtime_error("HMAC reinit failed");
    used_ = true;
    for (auto part : parts) {
      if (!part.empty() && !EVP_MAC_update(ctx_.get(), part.data(), part.size())) {
        throw std::runtime_error("HMAC update failed");
      }
    }
    std::size_t written = 0;
    if (!EVP_MAC_final(ctx_.get(), out, &written, kSha256Bytes) || written != kSha256Bytes) {
      throw std::runtime_error("HMAC final failed");
    }
  }

 private:
  MacCtx ctx_;
  bool used_ = false;
};

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  if (!EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > kHkdfMaxLength) throw std::length_error("HKDF length out of range");

  std::uint8_t prk[kSha256Bytes];
  ScopedWipe prk_wipe(prk);
  HmacSha256(salt).mac({ikm}, prk);
  HmacSha256 expand(prk);

  SecretBytes out(length);
  std::uint8_t block[kSha256Bytes];
  ScopedWipe block_wipe(block);
  std::span<const std::uint8_t> previous;
  for (std::size_t done = 0, i = 1; done < length; ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    expand.mac({previous, info, std::span(&counter, 1)}, block);
    const std::size_t take = std::min(kSha256Bytes, length - done);
    std::copy(block, block + take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    previous = block;
  }
  return out;
}

SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::size_t length) {
  static const std::uint8_t kZeroSalt[kSha256Bytes] = {};
  return hkdf_sha256(kZeroSalt, ikm, info, length);
}

}  // namespace velocrin
