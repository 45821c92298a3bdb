// The command table's building blocks, shared by the bridge and every command.
//
// A command names its arguments in reading order; the dispatcher reads them
// from the call's JSON object (first missing or mistyped one fails the call)
// and hands the values, in the same order, to the command's function.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velocrin {

enum class ArgType { String, U64 };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::string, std::uint64_t>;
using Args = std::vector<ArgValue>;

// What a command answers: a JSON value (a string or an object whose members
// keep their insertion order) or one failure text.
class Outcome {
 public:
  static Outcome result(nlohmann::ordered_json value) { return Outcome(true, std::move(value)); }
  static Outcome error(std::string text) { return Outcome(false, std::move(text)); }

  bool ok() const { return ok_; }
  const nlohmann::ordered_json& value() const { return value_; }
  // The failure text; only meaningful when !ok().
  const std::string& error_text() const { return value_.get_ref<const std::string&>(); }

 private:
  Outcome(bool ok, nlohmann::ordered_json value) : ok_(ok), value_(std::move(value)) {}
  bool ok_;
  nlohmann::ordered_json value_;
};

using CommandFn = std::function<Outcome(const Args& args)>;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandFn run;
};

}  // namespace velocrin
