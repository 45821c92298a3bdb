// The command bridge as the document reaches it: a command name and an
// argument text. Every call ends in one outcome whose JSON text the
// document can read, and no exception leaves the dispatcher.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/dispatcher.h"
#include "check.h"

using namespace velocrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Dispatcher dispatcher(command_table());
  FuzzedDataProvider in(data, size);
  const auto table = dispatcher.table();
  std::string name = in.ConsumeBool() ? std::string(table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)].name)
                                      : in.ConsumeRandomLengthString(40);
  const std::string args = in.ConsumeRemainingBytesAsString();

  const Outcome outcome = dispatcher.dispatch_text(name, args);
  const std::string text = result_json(outcome);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  if (!outcome.ok()) FUZZ_CHECK(parsed.is_string() && !outcome.error_text().empty());

  bool known = false;
  for (const Command& c : table) known = known || c.name == name;
  if (!known) FUZZ_CHECK(!outcome.ok() && outcome.error_text() == "Command " + name + " not found");
  return 0;
}
