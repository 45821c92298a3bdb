// The scalar permutation once more with BMI1/BMI2 (and-not and rotate into
// another register), for the vector path's single sponges.
#include "crypto_commands/kyber/avx2/avx2.h"
#include "crypto_commands/kyber/keccak_rounds.h"

namespace velocrin::kyber::avx2 {

void keccak_f1600_bmi(std::uint64_t s[25]) { keccak_rounds(s); }

}  // namespace velocrin::kyber::avx2
