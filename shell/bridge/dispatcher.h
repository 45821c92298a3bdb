// The single command handler: finds a command by name, reads its arguments
// from the call's JSON object in table order and runs it.
//
// Every call ends in exactly one Outcome. The bridge's own failures (unknown
// name, missing key, mistyped value) are produced here, before the command
// runs; everything after that is the command's own answer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/command.h"
#include "bridge/relay_config.h"

namespace velocrin {

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Command> table);

  // `args` is the call's argument value; null stands for "no argument object".
  Outcome dispatch(std::string_view name, const nlohmann::json& args) const;

  // The same for an argument object still in JSON text (empty: none).
  Outcome dispatch_text(std::string_view name, std::string_view args_json) const;

  std::span<const Command> table() const { return table_; }

 private:
  std::vector<Command> table_;
};

// The full table: get_relay_config (answering `relay`), then the ten
// cryptographic commands.
std::vector<Command> command_table(const RelayEndpoints& relay = build_relay_endpoints());

// Reads one argument. On a mismatch returns false and sets `why` to the
// reader's description (the part after ": " in the bridge's failure text).
bool read_arg(const nlohmann::json& value, ArgType type, ArgValue& out, std::string& why);

// A result or error as the document receives it: compact JSON text.
std::string result_json(const Outcome& outcome);

}  // namespace velocrin
