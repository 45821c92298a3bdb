// The four-way permutation built with AVX-512VL on 256-bit registers, for
// CPUs that have it; the code is the AVX2 file's, only the instructions differ.
#include "crypto_commands/kyber/avx2/keccak4x.h"
#include "crypto_commands/kyber/avx2/keccak4x_rounds.h"

namespace velocrin::kyber::avx2 {

void keccak_f1600_x4_avx512vl(__m256i s[25]) { permute_x4(s); }

}  // namespace velocrin::kyber::avx2
