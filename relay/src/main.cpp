// velocrin-relay: rooms of WebSocket clients, a short-lived packet store with
// replay on join, and public counters and ledger over HTTP, on one port.
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace velocrin::relay;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = parse_options(args);
  if (parsed.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "velocrin-relay: %s\nTry --help.\n", parsed.error.c_str());
    return 2;
  }
  return run_server(*parsed.options);
}
