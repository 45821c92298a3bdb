// Secrets that pass through the command layer as hex text (keys and
// plaintexts in the arguments, keys and shared secrets in the results) are
// gone from every block the call frees. Linked with the shell's wiping
// operator delete; this binary also stands in for free() to look at each
// block as it goes back to the allocator.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"

extern "C" void __libc_free(void* p);

namespace {

bool capturing = false;
char captured[64 << 20];
std::size_t captured_size = 0;

}  // namespace

extern "C" void free(void* p) {
  if (capturing && p) {
    const std::size_t n = malloc_usable_size(p);
    if (captured_size + n <= sizeof captured) std::memcpy(captured + captured_size, p, n);
    captured_size += n;
  }
  __libc_free(p);
}

namespace velocrin {
namespace {

// Runs one call the way the bridge does (argument text in, result text
// out); every block freed meanwhile is kept.
std::string call_capturing(const Dispatcher& d, const std::string& name, const std::string& args) {
  captured_size = 0;
  std::string* kept = new std::string;
  capturing = true;
  {
    const Outcome out = d.dispatch_text(name, args);
    *kept = out.ok() ? result_json(out) : out.error_text();
    // A block that nothing wipes, freed the same way: the look works.
    char* control = static_cast<char*>(malloc(64));
    std::memcpy(control, "control block, not wiped", 25);
    free(control);
  }
  capturing = false;
  std::string result = *kept;
  delete kept;
  return result;
}

bool freed_blocks_hold(std::string_view text) {
  return captured_size <= sizeof captured &&
         std::string_view(captured, captured_size).find(text) != std::string_view::npos;
}

std::string repeat(const char* pair, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += pair;
  return s;
}

TEST(SecretsInTheCommandLayer, LeaveNoHexInFreedMemory) {
  const Dispatcher d(command_table());
  const std::string key = repeat("5a", 32), ikm = repeat("c3", 40), plain = "geheim bericht " + repeat("p", 40);
  const nlohmann::json kem = nlohmann::json::parse(call_capturing(d, "kem_generate", ""));
  const nlohmann::json sealed = nlohmann::json::parse(call_capturing(
      d, "aes_encrypt", nlohmann::json{{"keyHex", key}, {"plaintext", plain}, {"seq", 3}, {"msgType", "t"}}.dump()));
  const nlohmann::json encapsulated = nlohmann::json::parse(
      call_capturing(d, "kem_encapsulate", nlohmann::json{{"publicKeyHex", kem["public_key"]}}.dump()));

  const struct {
    const char* name;
    nlohmann::json args;
    std::vector<std::string> secrets_in;   // argument members that are secret
    std::vector<std::string> secrets_out;  // result members that are secret ("" for a result text)
  } cases[] = {
      {"kem_generate", nullptr, {}, {"secret_key"}},
      {"kem_encapsulate", {{"publicKeyHex", kem["public_key"]}}, {}, {"shared_secret"}},
      {"kem_decapsulate", {{"secretKeyHex", kem["secret_key"]}, {"ciphertextHex", encapsulated["ciphertext"]}},
       {"secretKeyHex"}, {""}},
      {"ecdh_exchange",
       {{"theirPublicHex",
         "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b31"
         "5ececbb6406837bf51f5"}},
       {}, {"shared"}},
      {"hkdf_derive", {{"ikmHex", ikm}, {"info", "chain"}, {"length", 48}}, {"ikmHex"}, {""}},
      {"derive_master_key", {{"ecdhHex", ikm}, {"kemHex", key}}, {"ecdhHex", "kemHex"}, {""}},
      {"aes_encrypt", {{"keyHex", key}, {"plaintext", plain}, {"seq", 3}, {"msgType", "t"}}, {"keyHex", "plaintext"}, {}},
      {"aes_decrypt",
       {{"keyHex", key}, {"nonce", sealed["nonce"]}, {"ciphertext", sealed["ciphertext"]}, {"seq", 3}, {"msgType", "t"}},
       {"keyHex"}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = call_capturing(d, c.name, c.args.is_null() ? "" : c.args.dump());
    ASSERT_TRUE(freed_blocks_hold("control block, not wiped"));
    const nlohmann::json result = nlohmann::json::parse(reply);
    std::vector<std::string> secrets;
    for (const std::string& k : c.secrets_in) secrets.push_back(c.args[k]);
    for (const std::string& k : c.secrets_out)
      secrets.push_back(k.empty() ? result.get<std::string>() : result[k].get<std::string>());
    if (std::string(c.name) == "aes_decrypt") {
      EXPECT_EQ(secrets.back(), plain);
    }
    for (const std::string& s : secrets) {
      ASSERT_GE(s.size(), 32u);
      EXPECT_FALSE(freed_blocks_hold(s.substr(0, 32))) << "freed memory holds " << s.substr(0, 32);
    }
  }
}

}  // namespace
}  // namespace velocrin
