// The vector path's table.
#include "crypto_commands/kyber/avx2/avx2.h"
#include "crypto_commands/kyber/backend.h"

namespace velocrin::kyber {

// Hands out one shared table for the vector path, the same reference on every call. It needs no
// separate AVX-512VL variant, because hash_h and the four-way Keccak behind sample check the CPU
// themselves.
const Backend& avx2_backend() {
  // Designated initializers must follow the member order of Backend, and a member left out here
  // still compiles. Entries lean on each other: ntt leaves coefficients unreduced, which tobytes
  // allows for by reducing before it packs.
  static const Backend be{.keccak = avx2::keccak_f1600_bmi,
                          .hash_h = avx2::hash_h,
                          .sample = avx2::sample,
                          .ntt = avx2::ntt,
                          .invntt_tomont = avx2::invntt_tomont,
                          .basemul_acc = avx2::basemul_acc,
                          .compress_u = avx2::compress_u,
                          .decompress_u = avx2::decompress_u,
                          .compress_v = avx2::compress_v,
                          .decompress_v = avx2::decompress_v,
                          .tomsg = avx2::tomsg,
                          .frommsg = avx2::frommsg,
                          .tobytes = avx2::tobytes,
                          .frombytes = avx2::frombytes,
                          .tomont = avx2::tomont,
                          .reduce = avx2::reduce};
  return be;
}

}  // namespace velocrin::kyber
