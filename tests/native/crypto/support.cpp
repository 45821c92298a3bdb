#include "support.h"

namespace velocrin::test {
namespace {

const Command& find(std::string_view name) {
  for (const Command& c : crypto_commands()) {
    if (c.name == name) return c;
  }
  throw std::invalid_argument("no command " + std::string(name));
}

// Reads the arguments in table order, as the bridge does for well-typed calls;
// the bridge's own failures are its tests' business.
Args read_args(const Command& command, const nlohmann::json& object) {
  Args args;
  for (const ArgSpec& spec : command.args) {
    const nlohmann::json& value = object.at(std::string(spec.key));
    if (spec.type == ArgType::String) {
      args.emplace_back(value.get<std::string>());
    } else {
      if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) throw std::invalid_argument("test data: bad integer");
      args.emplace_back(value.get<std::uint64_t>());
    }
  }
  return args;
}

}  // namespace

Reply call(std::string_view name, const nlohmann::json& args) {
  const Command& command = find(name);
  const Outcome outcome = command.run(read_args(command, args.is_null() ? nlohmann::json::object() : args));
  if (!outcome.ok()) return {false, outcome.error_text()};
  return {true, outcome.value().dump()};
}

nlohmann::json result_of(std::string_view name, const nlohmann::json& args) {
  const Reply reply = call(name, args);
  if (!reply.ok) throw std::runtime_error(std::string(name) + " failed: " + reply.text);
  return nlohmann::json::parse(reply.text);
}

}  // namespace velocrin::test
