// velocrin-relay: rooms of WebSocket clients, a short-lived packet store with
// replay on join, and public counters and ledger over HTTP, on one port.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "options.h"
#include "server.h"

namespace {

// The Redis password never comes from the command line, where every user of
// the machine could read it.
bool read_redis_secrets(velocrin::relay::Options& o, std::string& error) {
  if (!o.redis) return true;
  if (!o.redis_password_file.empty()) {
    std::ifstream in(o.redis_password_file);
    if (!in || !std::getline(in, o.redis->password)) {
      error = "cannot read --redis-password-file " + o.redis_password_file;
      return false;
    }
    if (!o.redis->password.empty() && o.redis->password.back() == '\r') o.redis->password.pop_back();
  } else if (const char* env = std::getenv("VELOCRIN_REDIS_PASSWORD")) {
    o.redis->password = env;
  }
  if (o.node_id.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    o.node_id = std::string(host) + "-" + std::to_string(getpid());
  }
  return true;
}

}  // namespace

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
  std::string error;
  if (!read_redis_secrets(*parsed.options, error)) {
    std::fprintf(stderr, "velocrin-relay: %s\n", error.c_str());
    return 2;
  }
  return run_server(*parsed.options);
}
