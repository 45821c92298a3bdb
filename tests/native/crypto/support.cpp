/*
 * Sends a test's command through one dispatcher built over the command table and folds the outcome
 * into an ok flag plus text. result_of builds on call: it throws on a failed reply and otherwise
 * parses the text back into JSON.
 */
#include "support.h"

#include "bridge/dispatcher.h"

namespace velocrin::test {
namespace {

const Dispatcher& dispatcher() {
  // Built on the first call and shared by later ones, so the command table is set up once per
  // process.
  static const Dispatcher d(command_table());
  return d;
}

Reply reply_of(const Outcome& outcome) {
  if (!outcome.ok()) return {false, outcome.error_text()};
  return {true, result_json(outcome)};
}

}  // namespace

Reply call(std::string_view name, const nlohmann::json& args) { return reply_of(dispatcher().dispatch(name, args)); }

Reply call_text(std::string_view name, std::string_view args_json) {
  return reply_of(dispatcher().dispatch_text(name, args_json));
}

nlohmann::json result_of(std::string_view name, const nlohmann::json& args) {
  const Reply reply = call(name, args);
  if (!reply.ok) throw std::runtime_error(std::string(name) + " failed: " + reply.text);
  return nlohmann::json::parse(reply.text);
}

}  // namespace velocrin::test
