// The vector path's table. Decompressing v stays portable: it is public data
// and a small share of the time.
#include "crypto_commands/kyber/avx2/avx2.h"
#include "crypto_commands/kyber/backend.h"

namespace velocrin::kyber {
namespace {

void decompress_v(Poly& r, const std::uint8_t a[kPolyCompressedBytes]) { poly_decompress(r, a); }

}  // namespace

const Backend& avx2_backend() {
  static const Backend be{avx2::gen_matrix,   avx2::noise,        avx2::ntt,
                          avx2::invntt_tomont, avx2::basemul_acc, avx2::compress_u,
                          avx2::decompress_u, avx2::compress_v,  decompress_v,
                          avx2::tomsg,        avx2::frommsg,     avx2::frombytes,
                          avx2::reduce};
  return be;
}

}  // namespace velocrin::kyber
