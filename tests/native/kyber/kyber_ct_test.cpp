// Constant time, checked by memcheck: the secrets are marked undefined, so a
// branch or a memory index that depends on them is reported as an error and
// fails the valgrind run. Public results are marked defined again before use.
#include "kyber_test_support.h"

#if defined(VELOCRIN_KYBER_VALGRIND)
#include <valgrind/memcheck.h>
#endif

namespace velocrin::kyber::test {
namespace {

class ConstantTime : public testing::TestWithParam<Path> {};

TEST_P(ConstantTime, NoBranchOrIndexDependsOnASecret) {
  VELOCRIN_REQUIRE_PATH(GetParam());
#if !defined(VELOCRIN_KYBER_VALGRIND)
  GTEST_SKIP() << "built without valgrind's headers";
#else
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "only meaningful under valgrind (ctest kyber_valgrind_memcheck)";
  const Path path = GetParam();
  const auto& e = kat_file().at("entries").at(1);
  Bytes d = unhex(e.at("d")), z = unhex(e.at("z")), m = unhex(e.at("m"));
  Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes), ct(kCiphertextBytes);
  Bytes ss(kSharedSecretBytes), ss_dec(kSharedSecretBytes), ss_bad(kSharedSecretBytes);

  VALGRIND_MAKE_MEM_UNDEFINED(d.data(), d.size());
  VALGRIND_MAKE_MEM_UNDEFINED(z.data(), z.size());
  keypair_derand(pk.data(), sk.data(), d.data(), z.data(), path);
  VALGRIND_MAKE_MEM_DEFINED(pk.data(), pk.size());

  VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
  encaps_derand(ct.data(), ss.data(), pk.data(), m.data(), path);
  VALGRIND_MAKE_MEM_DEFINED(ct.data(), ct.size());

  // sk = s_hat || pk || H(pk) || z: only s_hat and z are secret.
  VALGRIND_MAKE_MEM_UNDEFINED(sk.data(), 1152);
  VALGRIND_MAKE_MEM_DEFINED(sk.data() + 1152, kSecretKeyBytes - 1152 - 32);
  VALGRIND_MAKE_MEM_UNDEFINED(sk.data() + kSecretKeyBytes - 32, 32);
  decaps(ss_dec.data(), ct.data(), sk.data(), path);
  Bytes altered = ct;
  altered[500] ^= 0x10;
  decaps(ss_bad.data(), altered.data(), sk.data(), path);

  for (Bytes* b : {&sk, &ss, &ss_dec, &ss_bad}) VALGRIND_MAKE_MEM_DEFINED(b->data(), b->size());
  EXPECT_EQ(pk, unhex(e.at("pk")));
  EXPECT_EQ(sk, unhex(e.at("sk")));
  EXPECT_EQ(ct, unhex(e.at("ct")));
  EXPECT_EQ(ss, unhex(e.at("ss")));
  EXPECT_EQ(ss_dec, ss);
  EXPECT_NE(ss_bad, ss);
#endif
}

INSTANTIATE_TEST_SUITE_P(, ConstantTime, testing::Values(Path::Portable, Path::Avx2), path_name);

}  // namespace
}  // namespace velocrin::kyber::test
