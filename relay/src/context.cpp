#include "context.h"

#include <algorithm>
#include <utility>

#include "hub_broker.h"
#include "redis_broker.h"

namespace velocrin::relay {

Context::Context(const Options& o, net::io_context& home)
    : opts_(o), log_(o.quiet), home_(home) {
  if (!opts_.redis) {
    broker_ = std::make_unique<HubBroker>(opts_.limits, wall_ms);
    return;
  }
  // Without Redis a node cannot deliver: its sockets are closed (1011) and
  // come back, through a load balancer, to a node that can.
  BrokerEvents events{
      [this](const std::string& line) { log_.event(line); },
      [this](const std::string& line) { log_.error(line); },
      [this] {
        std::vector<std::shared_ptr<Session>> all;
        {
          std::lock_guard<std::mutex> lock(reg_->mutex);
          for (auto& entry : reg_->sessions)
            if (auto s = entry.second.lock()) all.push_back(std::move(s));
        }
        for (auto& s : all) s->stop_failing();
      },
      [this](const std::string& kind, const std::string& line) { log_.error_of_kind(kind, line, wall_ms()); },
  };
  broker_ = std::make_unique<RedisBroker>(opts_.limits, *opts_.redis, opts_.node_id, std::move(events));
}

Context::~Context() { stop(); }

void Context::start() { broker_->start(); }

void Context::stop() { broker_->stop(); }

void Context::after_hub(std::function<void()> post) { HubBroker::after_unlock(std::move(post)); }

// Closes connections until what they hold, less what goes with them, is
// back under the bound with a little room. Unfinished messages go first,
// those of the /24 or /48 receiving the most before others and the oldest
// of a network first: a flood of messages that never end cannot make an
// honest transfer from elsewhere the one closed, and complete messages
// (stored, or waiting for their readers) go only when none is left.
void Context::shed() {
  const std::size_t bound = opts_.limits.memory;
  const std::size_t target = bound - bound / 8;
  struct Holder {
    std::shared_ptr<Session> session;
    std::size_t network;
    Session::Holding held;
    std::size_t bytes() const { return held.unfinished + held.rest; }
  };
  std::vector<Holder> all;
  std::size_t networks = 0;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    for (auto& [_, block] : reg_->per_prefix) {
      for (const Slot* slot : block.open)
        if (auto s = slot->session_locked()) all.push_back({std::move(s), networks, {}});
      ++networks;
    }
  }
  std::vector<std::size_t> unfinished(networks);
  for (Holder& h : all) {
    h.held = h.session->holding();
    unfinished[h.network] += h.held.unfinished;
  }
  std::sort(all.begin(), all.end(), [&](const Holder& a, const Holder& b) {
    if ((a.held.unfinished > 0) != (b.held.unfinished > 0)) return a.held.unfinished > 0;
    if (a.held.unfinished == 0) return a.bytes() > b.bytes();
    if (unfinished[a.network] != unfinished[b.network]) return unfinished[a.network] > unfinished[b.network];
    return a.held.since_ms < b.held.since_ms;
  });
  std::size_t now = held();
  for (const Holder& h : all) {
    if (now <= target || h.bytes() == 0) break;
    h.session->kick("memory bound");
    now -= std::min(now, h.bytes());
  }
  all.clear();
  shedding_ = false;
}

}  // namespace velocrin::relay
