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

// Written out over HMAC rather than through libcrypto's HKDF, whose 3.0
// releases cap the info at a fixed buffer; the commands take any info text.

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Fetched once; the implementation object is immutable and shared.
EVP_MAC* hmac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (fetched == nullptr) throw std::runtime_error("HMAC is not available in libcrypto");
    return fetched;
  }();
  return mac;
}

// One HMAC-SHA-256 over the concatenation of parts.
void hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::uint8_t out[kSha256Bytes]) {
  static const std::uint8_t kNoKey[1] = {0};
  MacCtx ctx(EVP_MAC_CTX_new(hmac()));
  if (!ctx) throw std::bad_alloc();
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key is valid HMAC input; OpenSSL wants a pointer all the same.
  const std::uint8_t* key_data = key.empty() ? kNoKey : key.data();
  if (!EVP_MAC_init(ctx.get(), key_data, key.size(), params)) throw std::runtime_error("HMAC init failed");
  for (auto part : parts) {
    if (!part.empty() && !EVP_MAC_update(ctx.get(), part.data(), part.size())) {
      throw std::runtime_error("HMAC update failed");
    }
  }
  std::size_t written = 0;
  if (!EVP_MAC_final(ctx.get(), out, &written, kSha256Bytes) || written != kSha256Bytes) {
    throw std::runtime_error("HMAC final failed");
  }
}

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
  hmac_sha256(salt, {ikm}, prk);

  SecretBytes out(length);
  std::uint8_t block[kSha256Bytes];
  ScopedWipe block_wipe(block);
  std::span<const std::uint8_t> previous;
  for (std::size_t done = 0, i = 1; done < length; ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    hmac_sha256(prk, {previous, info, std::span(&counter, 1)}, block);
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
