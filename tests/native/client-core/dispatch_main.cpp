// Reads one call per line, {"name": ..., "args": {...}}, runs it through the
// real command table and writes one line per call: {"ok": bool, "value": ...}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"

int main() {
  const velocrin::Dispatcher dispatcher(velocrin::command_table());
  std::string line;
  while (std::getline(std::cin, line)) {
    const nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
    nlohmann::ordered_json out;
    if (call.is_discarded() || !call.is_object() || !call.contains("name") || !call["name"].is_string()) {
      out["ok"] = false;
      out["value"] = "bad call line";
    } else {
      const velocrin::Outcome o =
          dispatcher.dispatch(call["name"].get<std::string>(), call.contains("args") ? call["args"] : nlohmann::json());
      out["ok"] = o.ok();
      out["value"] = o.value();
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
