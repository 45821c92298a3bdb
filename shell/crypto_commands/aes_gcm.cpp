/*
 * Encrypts or decrypts one whole message per call with AES-256-GCM through OpenSSL's EVP
 * interface. Both directions check sizes first, take a keyed context from start, feed the
 * associated data, run the body through transform and settle the tag last, the order GCM needs. A
 * size out of range or a failing step after start gives nullopt, whereas a failure inside start
 * throws. The context belongs to the call and is freed on every way out.
 */
#include "crypto_commands/aes_gcm.h"

#include <climits>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velocrin::aes_gcm {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

CipherCtx start(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
                bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  const int enc = encrypt ? 1 : 0;
  // The nonce length is set between choosing the cipher and loading key and nonce, because the
  // nonce is read at the length in force at that moment.
  if (!EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) ||
      !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc)) {
    throw std::runtime_error("AES-GCM init failed");
  }
  return ctx;
}

bool feed_associated(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> associated) {
  int ignored = 0;
  for (std::size_t at = 0; at < associated.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, associated.size() - at);
    // A null output pointer marks the bytes as associated data: authenticated, not encrypted.
    // Empty data skips the loop and counts as success.
    if (!EVP_CipherUpdate(ctx, nullptr, &ignored, associated.data() + at, static_cast<int>(n))) return false;
  }
  return true;
}

// GCM gives one byte out per byte in, so each piece lands at its own input offset and a differing
// count is a failure. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB. The caller provides
// in.size() bytes at out.
bool transform(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
  for (std::size_t at = 0; at < in.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, in.size() - at);
    int written = 0;
    if (!EVP_CipherUpdate(ctx, out + at, &written, in.data() + at, static_cast<int>(n)) ||
        written != static_cast<int>(n)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Bytes> seal(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
                          std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintextBytes || associated.size() > kMaxAssociatedBytes) return std::nullopt;
  CipherCtx ctx = start(key, nonce, true);
  Bytes sealed(plaintext.size() + kTagBytes);
  int tail = 0;
  // The tag exists only after the final call, which adds no bytes of its own in GCM. So both use
  // the offset just past the ciphertext: 5 bytes of plaintext give 21, with the tag at offset 5.
  if (!feed_associated(ctx.get(), associated) || !transform(ctx.get(), plaintext, sealed.data()) ||
      !EVP_EncryptFinal_ex(ctx.get(), sealed.data() + plaintext.size(), &tail) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                           sealed.data() + plaintext.size())) {
    ERR_clear_error();
    return std::nullopt;
  }
  return sealed;
}

std::optional<SecretBytes> open(std::span<const std::uint8_t, kKeyBytes> key,
                                std::span<const std::uint8_t, kNonceBytes> nonce,
                                std::span<const std::uint8_t> associated, std::span<const std::uint8_t> sealed) {
  // Keeps the subtraction below from wrapping around; exactly 16 bytes is valid and means an empty
  // plaintext.
  if (sealed.size() < kTagBytes) return std::nullopt;
  const auto body = sealed.first(sealed.size() - kTagBytes);
  const auto tag = sealed.last(kTagBytes);
  if (body.size() > kMaxPlaintextBytes || associated.size() > kMaxAssociatedBytes) return std::nullopt;
  CipherCtx ctx = start(key, nonce, false);
  // Decrypted into a wiping buffer: on a bad tag these bytes are dropped unseen.
  SecretBytes plaintext(body.size());
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::uint8_t tag_copy[kTagBytes];
  std::copy(tag.begin(), tag.end(), tag_copy);
  int tail = 0;
  // The expected tag must be set before the final call, since that is the call that compares it.
  if (!feed_associated(ctx.get(), associated) || !transform(ctx.get(), body, plaintext.data()) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag_copy) ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + body.size(), &tail) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace velocrin::aes_gcm
