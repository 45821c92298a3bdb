// The round-3 known-answer vectors, on every code path.
#include "kyber_test_support.h"

namespace velocrin::kyber::test {
namespace {

class Kat : public testing::TestWithParam<Path> {};

// Checks key generation, encapsulation and decapsulation one by one, each from the file's inputs.
// The random inputs d, z and m come from the entry, which makes the outputs reproducible byte for
// byte.
TEST_P(Kat, KeypairEncapsDecapsReproduceEveryEntry) {
  VELOCRIN_REQUIRE_PATH(GetParam());
  const auto& entries = kat_file().at("entries");
  ASSERT_FALSE(entries.empty());
  std::size_t n = 0;
  for (const auto& e : entries) {
    // The index is compared before it is raised: a limit of 2 runs entries 0 and 1 and stops at
    // the third, and a limit of 0 runs none.
    if (n++ == kat_entry_limit()) break;
    SCOPED_TRACE("count " + std::to_string(e.at("count").get<int>()));
    const Bytes d = unhex(e.at("d")), z = unhex(e.at("z")), m = unhex(e.at("m"));
    Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes), ct(kCiphertextBytes);
    Bytes ss(kSharedSecretBytes), ss_dec(kSharedSecretBytes);

    keypair_derand(pk.data(), sk.data(), d.data(), z.data(), GetParam());
    EXPECT_EQ(pk, unhex(e.at("pk")));
    EXPECT_EQ(sk, unhex(e.at("sk")));

    // Encapsulate against the file's key, so a keygen fault does not mask this step.
    const Bytes pk_file = unhex(e.at("pk")), sk_file = unhex(e.at("sk"));
    encaps_derand(ct.data(), ss.data(), pk_file.data(), m.data(), GetParam());
    EXPECT_EQ(ct, unhex(e.at("ct")));
    EXPECT_EQ(ss, unhex(e.at("ss")));

    // Decapsulation likewise starts from the file's ciphertext and secret key, so a failure here
    // points at this step alone.
    const Bytes ct_file = unhex(e.at("ct"));
    decaps(ss_dec.data(), ct_file.data(), sk_file.data(), GetParam());
    EXPECT_EQ(ss_dec, unhex(e.at("ss")));
  }
}

TEST_P(Kat, AlteredCiphertextGivesTheImplicitRejectionSecret) {
  VELOCRIN_REQUIRE_PATH(GetParam());
  const auto& cases = kat_file().at("implicit_rejection");
  ASSERT_FALSE(cases.empty());
  // The secret of the first entry, which an altered ciphertext must not yield.
  const Bytes honest_ss = unhex(kat_file().at("entries").at(0).at("ss"));
  for (const auto& c : cases) {
    SCOPED_TRACE("flipped byte " + std::to_string(c.at("flipped_byte_index").get<int>()));
    const Bytes sk = unhex(c.at("sk")), ct = unhex(c.at("ct"));
    Bytes ss(kSharedSecretBytes);
    // decaps reports no failure to its caller: a rejected ciphertext shows only as a different
    // secret in ss.
    decaps(ss.data(), ct.data(), sk.data(), GetParam());
    EXPECT_EQ(ss, unhex(c.at("ss")));
    EXPECT_NE(ss, honest_ss);
  }
}

INSTANTIATE_TEST_SUITE_P(, Kat, testing::Values(Path::Portable, Path::Avx2), path_name);

}  // namespace
}  // namespace velocrin::kyber::test
