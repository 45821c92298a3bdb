// Shared by the crypto tests: the vector files, hex in test data, and calls
// to a command through the dispatcher with a JSON argument object.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto_commands/commands.h"
#include "crypto_commands/hex.h"
#include "crypto_commands/secret.h"

namespace velocrin::test {

inline nlohmann::json load_vectors(const std::string& file) {
  const std::string path = std::string(VELOCRIN_VECTORS_DIR) + "/" + file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

// Hex in test data is well-formed by construction; anything else is a broken test.
inline Bytes unhex(std::string_view text) {
  Bytes out;
  if (auto error = hex::decode(text, out)) throw std::invalid_argument("test data: " + *error);
  return out;
}

inline std::string repeat_hex(std::string_view byte_hex, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += byte_hex;
  return out;
}

// What the document gets back from the bridge: the compact JSON of a result,
// or the failure text.
struct Reply {
  bool ok;
  std::string text;
};

// A call through the bridge's dispatcher, with the arguments as a JSON value
// or as JSON text (empty: no argument object).
Reply call(std::string_view name, const nlohmann::json& args);
Reply call_text(std::string_view name, std::string_view args_json);

// The result value of a call that must succeed.
nlohmann::json result_of(std::string_view name, const nlohmann::json& args);

}  // namespace velocrin::test
