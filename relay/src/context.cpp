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
  };
  broker_ = std::make_unique<RedisBroker>(opts_.limits, *opts_.redis, opts_.node_id, std::move(events));
}

Context::~Context() { stop(); }

void Context::start() { broker_->start(); }

void Context::stop() { broker_->stop(); }

void Context::after_hub(std::function<void()> post) { HubBroker::after_unlock(std::move(post)); }

// Closes the connections that hold the most until what they hold, less
// what goes with them, is back under the bound with a little room.
void Context::shed() {
  const std::size_t bound = opts_.limits.memory;
  const std::size_t target = bound - bound / 8;
  std::vector<std::pair<std::size_t, std::shared_ptr<Session>>> all;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    for (auto& [_, weak] : reg_->sessions)
      if (auto s = weak.lock()) all.emplace_back(0, std::move(s));
  }
  for (auto& [bytes, s] : all) bytes = s->holding();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t now = held();
  for (auto& [bytes, s] : all) {
    if (now <= target || bytes == 0) break;
    s->kick("memory bound");
    now -= std::min(now, bytes);
  }
  all.clear();
  shedding_ = false;
}

}  // namespace velocrin::relay
