/*
 * Makes P-256 key pairs, converts peer points to uncompressed form and computes the shared X
 * coordinate with libcrypto. Scalars go through scalar_of and peer points through decode; both
 * return an empty pointer for refused input, which the public functions turn into an empty
 * optional after clearing the error queue. Failed allocations and multiplications throw instead.
 * Each call has its own BN_CTX, only the group is shared, and the unique_ptr types release
 * everything else on every path.
 */
#include "crypto_commands/p256.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "crypto_commands/random.h"

namespace velocrin::p256 {
namespace {

// The clearing variant zeroes the number before freeing it, since scalars and the shared X pass
// through these objects.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

enum : std::uint8_t { kCompressedEven = 0x02, kCompressedOdd = 0x03, kUncompressed = 0x04, kCompact = 0x05 };

// Made once, read only afterwards.
const EC_GROUP* group() {
  // Initialisation of a local static is thread-safe, and if the lambda throws, the next call tries
  // again. The group is kept until the process ends.
  static const EC_GROUP* g = [] {
    EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (made == nullptr) throw std::runtime_error("P-256 is not available in libcrypto");
    return made;
  }();
  return g;
}

template <class T>
T checked(T made) {
  if (!made) throw std::bad_alloc();
  return made;
}

Bn new_bn() { return checked(Bn(BN_new())); }
Ctx new_ctx() { return checked(Ctx(BN_CTX_secure_new())); }
Point new_point() { return checked(Point(EC_POINT_new(group()))); }

// A refused input leaves entries on the thread's error queue; they say
// nothing the caller needs, so they do not outlive the call.
template <class T>
T refused() {
  ERR_clear_error();
  return T{};
}

// The scalar as a constant-time BIGNUM when it lies in [1, n-1].
Bn scalar_of(std::span<const std::uint8_t> bytes) {
  Bn k = new_bn();
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), k.get()) == nullptr) throw std::bad_alloc();
  // An empty span reads as zero and is refused here too. The length itself is not checked, so
  // leading zero bytes do no harm.
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(group())) >= 0) return nullptr;
  return k;
}

// Compact form: X only; of the two points with that X, the one whose Y is
// the smaller of y and p - y.
Point decode_compact(std::span<const std::uint8_t> x_bytes, BN_CTX* ctx) {
  const BIGNUM* p = EC_GROUP_get0_field(group());
  Bn x = new_bn(), y = new_bn(), p_minus_y = new_bn();
  if (BN_bin2bn(x_bytes.data(), static_cast<int>(x_bytes.size()), x.get()) == nullptr) throw std::bad_alloc();
  if (BN_cmp(x.get(), p) >= 0) return nullptr;
  Point point = new_point();
  // The 0 asks for the even Y merely to get one of the two points; the comparison below picks the
  // right one. The call fails when no point has this X.
  if (!EC_POINT_set_compressed_coordinates(group(), point.get(), x.get(), 0, ctx)) return nullptr;
  if (!EC_POINT_get_affine_coordinates(group(), point.get(), nullptr, y.get(), ctx)) return nullptr;
  if (!BN_sub(p_minus_y.get(), p, y.get())) throw std::bad_alloc();
  // In small numbers, with p = 23 and y = 18, p - y = 5 is smaller, so the point is negated; with
  // y = 5 it stays.
  if (BN_cmp(p_minus_y.get(), y.get()) < 0 && !EC_POINT_invert(group(), point.get(), ctx)) return nullptr;
  return point;
}

Point decode(std::span<const std::uint8_t> encoded, BN_CTX* ctx) {
  if (encoded.empty()) return nullptr;
  Point point;
  switch (encoded[0]) {
    case kCompressedEven:
    case kCompressedOdd:
    case kUncompressed: {
      const std::size_t expected = encoded[0] == kUncompressed ? kUncompressedBytes : kShortPointBytes;
      if (encoded.size() != expected) return nullptr;
      point = new_point();
      if (!EC_POINT_oct2point(group(), point.get(), encoded.data(), encoded.size(), ctx)) return nullptr;
      break;
    }
    case kCompact:
      if (encoded.size() != kShortPointBytes) return nullptr;
      point = decode_compact(encoded.subspan(1), ctx);
      if (!point) return nullptr;
      break;
    default:
      return nullptr;
  }
  // Infinity needs its own test because libcrypto counts it as on the curve. Comparing with 1 also
  // refuses the -1 that reports an error.
  if (EC_POINT_is_at_infinity(group(), point.get()) || EC_POINT_is_on_curve(group(), point.get(), ctx) != 1) {
    return nullptr;
  }
  return point;
}

PublicKey encode(const EC_POINT* point, BN_CTX* ctx) {
  PublicKey out{};
  // Failure returns 0 and infinity would take a single byte, so the length test catches both
  // before a zero-filled key gets out.
  if (EC_POINT_point2oct(group(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) != out.size()) {
    throw std::runtime_error("P-256 point encoding failed");
  }
  return out;
}

PublicKey public_key_for(const BIGNUM* k, BN_CTX* ctx) {
  Point pub = new_point();
  // In this position k multiplies the group's generator; agree passes null there and gives the
  // peer point with its scalar instead.
  if (!EC_POINT_mul(group(), pub.get(), k, nullptr, nullptr, ctx)) throw std::runtime_error("P-256 multiply failed");
  return encode(pub.get(), ctx);
}

}  // namespace

KeyPair generate() {
  Ctx ctx = new_ctx();
  KeyPair pair{SecretBytes(kScalarBytes), {}};
  Bn k;
  // Each pass overwrites the whole secret, so the bytes kept are the ones k was read from. A
  // redraw is rare, about one in 2^32.
  while (!k) {
    fill_random(pair.secret);
    k = scalar_of(pair.secret);
  }
  pair.public_key = public_key_for(k.get(), ctx.get());
  return pair;
}

std::optional<PublicKey> public_key_of(std::span<const std::uint8_t> scalar) {
  Ctx ctx = new_ctx();
  Bn k = scalar_of(scalar);
  if (!k) return refused<std::optional<PublicKey>>();
  return public_key_for(k.get(), ctx.get());
}

std::optional<PublicKey> decode_point(std::span<const std::uint8_t> encoded) {
  Ctx ctx = new_ctx();
  Point point = decode(encoded, ctx.get());
  if (!point) return refused<std::optional<PublicKey>>();
  return encode(point.get(), ctx.get());
}

std::optional<SecretBytes> agree(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> their_point) {
  Ctx ctx = new_ctx();
  Point theirs = decode(their_point, ctx.get());
  Bn k = scalar_of(scalar);
  // A bad point and a bad scalar give the same empty result, so the caller cannot tell which was
  // refused.
  if (!theirs || !k) return refused<std::optional<SecretBytes>>();

  Point product = new_point();
  Bn x = new_bn();
  if (!EC_POINT_mul(group(), product.get(), nullptr, theirs.get(), k.get(), ctx.get())) {
    throw std::runtime_error("P-256 multiply failed");
  }
  // Cannot happen on a prime-order curve with k in range; refuse rather than
  // hand out a fixed value.
  if (EC_POINT_is_at_infinity(group(), product.get())) return refused<std::optional<SecretBytes>>();
  if (!EC_POINT_get_affine_coordinates(group(), product.get(), x.get(), nullptr, ctx.get())) {
    throw std::runtime_error("P-256 affine conversion failed");
  }
  SecretBytes shared(kSharedBytes);
  // Pads on the left to 32 bytes: an X that fits in 31 bytes gets a leading zero, where an
  // unpadded encoding would be shorter and shift every byte.
  if (BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) != static_cast<int>(shared.size())) {
    throw std::runtime_error("P-256 coordinate encoding failed");
  }
  return shared;
}

}  // namespace velocrin::p256
