#include "server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "acceptor.h"
#include "context.h"

namespace velocrin::relay {
namespace {

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A message's buffers (up to --max-frame) are mapped on their own and given
// back when freed. Left to itself the allocator raises this threshold after
// such frees and keeps later large buffers in its heaps, one per loop, so
// with many loops the relay's peak would stray far past the memory bound.
void map_large_buffers() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

int run_server(const Options& options) {
  raise_descriptor_limit();
  map_large_buffers();
  const std::size_t n = std::max<std::size_t>(1, options.threads);
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (std::size_t i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  // Loops other than the first have no work of their own until a
  // connection lands on them.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < n; ++i) guards.push_back(net::make_work_guard(*iocs[i]));

  Context ctx(options, *iocs[0]);
  Acceptor acceptor(iocs, ctx);
  std::string error;
  if (!acceptor.start(error)) {
    std::fprintf(stderr, "velocrin-relay: %s\n", error.c_str());
    return 1;
  }
  ctx.start();
  net::signal_set signals(*iocs[0], SIGINT, SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    if (!ec) acceptor.stop();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back([&iocs, i] { iocs[i]->run(); });
  iocs[0]->run();
  for (auto& t : threads) t.join();
  ctx.stop();
  return 0;
}

}  // namespace velocrin::relay
