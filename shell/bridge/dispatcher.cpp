/*
 * A command name and its JSON arguments go in here and one Outcome comes out. dispatch_text parses
 * the text and passes the value to dispatch, which finds the table entry, lets read_arg convert
 * the arguments in the entry's order, and runs the command. The first failure ends the call with a
 * text built by the small helpers at the top. The table is fixed at construction and dispatch only
 * reads it, so calls share no changing state here.
 */
#include "bridge/dispatcher.h"

#include <exception>
#include <limits>

#include "crypto_commands/commands.h"

namespace velocrin {
namespace {

using nlohmann::json;

// Numbers and booleans are echoed with their value, while strings, arrays and objects are named by
// type alone, so their contents stay out of the failure text.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "the boolean true" : "the boolean false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "the integer " + v.dump();
    case json::value_t::number_float: return "the number " + v.dump();
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a value of unknown type";
  }
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string missing_key(std::string_view name, std::string_view key) {
  return "command " + std::string(name) + " missing required key " + std::string(key);
}

std::string invalid_arg(std::string_view name, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(why);
}

}  // namespace

// On a mismatch `out` keeps what it held; on success `why` is left alone.
bool read_arg(const json& value, ArgType type, ArgValue& out, std::string& why) {
  switch (type) {
    case ArgType::String:
      if (value.is_string()) {
        out = value.get<std::string>();
        return true;
      }
      why = "expected a string, found " + describe(value);
      return false;
    case ArgType::U64:
      // The reader keeps a number's written form apart: 1.5, 1e3 and 1.0
      // arrive as floating point, anything past 2^64-1 too, and only
      // negative integers are signed. So the type alone decides.
      if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
      }
      // Catches non-negative values stored as signed: the text -0 parses to a signed 0 and is
      // accepted, while -1 fails as "the integer -1".
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
      }
      why = "expected an unsigned 64-bit integer, found " + describe(value);
      return false;
  }
  why = "unsupported argument type";
  return false;
}

Dispatcher::Dispatcher(std::vector<Command> table) : table_(std::move(table)) {}

Outcome Dispatcher::dispatch(std::string_view name, const json& args) const {
  const Command* cmd = nullptr;
  // The scan runs to the end of the table, so of two entries with the same name the later one is
  // used.
  for (const Command& c : table_)
    if (c.name == name) cmd = &c;
  if (!cmd) return Outcome::error(not_found(name));

  Args values;
  values.reserve(cmd->args.size());
  for (const ArgSpec& spec : cmd->args) {
    // Sitting inside the loop, this check applies only to commands that take arguments;
    // get_relay_config runs whatever `args` is.
    if (!args.is_null() && !args.is_object())
      return Outcome::error(invalid_arg(name, spec.key, "expected an object of arguments, found " + describe(args)));
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    if (!args.is_object() || it == args.end()) return Outcome::error(missing_key(name, spec.key));
    std::string why;
    // emplace_back adds an empty string value and read_arg overwrites it in place, which keeps the
    // values in table order.
    if (!read_arg(*it, spec.type, values.emplace_back(), why)) return Outcome::error(invalid_arg(name, spec.key, why));
  }

  // A command that throws still completes its call, with a text.
  try {
    return cmd->run(values);
  } catch (const std::exception& e) {
    return Outcome::error("command " + std::string(name) + " failed: " + e.what());
  }
}

Outcome Dispatcher::dispatch_text(std::string_view name, std::string_view args_json) const {
  // Empty text becomes null, so a command with arguments fails on its first key as missing.
  if (args_json.empty()) return dispatch(name, json());
  json args = json::parse(args_json, nullptr, false);
  if (args.is_discarded()) {
    // Only reachable with text the document's JSON writer cannot make
    // readable, e.g. a lone UTF-16 surrogate inside a string.
    bool known = false;
    // An unknown name is reported ahead of unreadable arguments, the same precedence dispatch
    // keeps.
    for (const Command& c : table_) known = known || c.name == name;
    if (!known) return Outcome::error(not_found(name));
    return Outcome::error("invalid args for command `" + std::string(name) + "`: the argument object is not valid JSON");
  }
  return dispatch(name, args);
}

std::vector<Command> command_table(const RelayEndpoints& relay) {
  // The lambda holds its own copy of `relay`, because the argument may be a temporary that is gone
  // before the command runs.
  std::vector<Command> table{{"get_relay_config", {}, [relay](const Args&) { return relay_config(relay); }}};
  for (const Command& c : crypto_commands()) table.push_back(c);
  return table;
}

std::string result_json(const Outcome& outcome) {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw here,
  // outside dispatch's try block.
  return outcome.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velocrin
