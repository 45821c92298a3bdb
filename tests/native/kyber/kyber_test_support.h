// Shared pieces of the Kyber tests: the vector file, hex, and the path list.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto_commands/kyber/kem.h"

namespace velocrin::kyber::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes unhex(const std::string& s) {
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline const nlohmann::json& kat_file() {
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(VELOCRIN_VECTORS_DIR) + "/kyber768-r3.json");
    if (!in) throw std::runtime_error("kyber768-r3.json not found in " VELOCRIN_VECTORS_DIR);
    return nlohmann::json::parse(in);
  }();
  return j;
}

// How many KAT entries to run; the valgrind run limits it to stay quick.
inline std::size_t kat_entry_limit() {
  const char* v = std::getenv("VELOCRIN_KAT_ENTRIES");
  return v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : SIZE_MAX;
}

inline std::string path_name(const testing::TestParamInfo<Path>& info) {
  return info.param == Path::Avx2 ? "Avx2" : "Portable";
}

// Skips (does not fail) a test of a path this CPU cannot run.
#define VELOCRIN_REQUIRE_PATH(path)                                               \
  do {                                                                            \
    if (!::velocrin::kyber::path_available(path))                                 \
      GTEST_SKIP() << "this CPU lacks AVX2/BMI2, the vector path cannot run here"; \
  } while (0)

}  // namespace velocrin::kyber::test
