#include "context.h"

#include <algorithm>
#include <utility>

#include "redis_broker.h"

namespace velocrin::relay {

namespace {

// Per thread: inside a with_hub(), what waits for its unlock.
thread_local bool in_hub = false;
thread_local std::vector<std::function<void()>> after_unlock;
thread_local std::vector<std::shared_ptr<const std::string>> retired;

// The rooms in this process: the hub behind its lock.
class HubBroker : public Broker {
 public:
  explicit HubBroker(Context& ctx) : ctx_(ctx) {}
  void connect(Peer& p, std::function<void(std::size_t)> counted) override {
    counted(ctx_.with_hub([&](Hub& h) {
      h.connect(p);
      return h.online();
    }));
  }
  std::size_t disconnect(Peer& p) override {
    return ctx_.with_hub([&](Hub& h) {
      h.disconnect(p);
      return h.online();
    });
  }
  // One lock for the whole round.
  void receive(std::vector<Received>& batch) override {
    ctx_.with_hub([&](Hub& h) {
      for (Received& r : batch) {
        if (!r.from->hub.connected) continue;
        r.verdict = r.frame ? h.receive(*r.from, std::move(r.rec), r.frame, &r.reason) : h.receive_binary(*r.from);
      }
    });
  }
  void stats(Answer done) override { done(ctx_.with_hub([](Hub& h) { return h.stats_json(); })); }
  void ledger(Answer done) override { done(*ctx_.ledger()); }
  bool healthy() const override { return true; }

 private:
  Context& ctx_;
};

}  // namespace

Context::Context(const Options& o, net::io_context& home)
    : opts_(o), log_(o.quiet), hub_(o.limits, wall_ms), home_(home) {
  if (!opts_.redis) {
    broker_ = std::make_unique<HubBroker>(*this);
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

Context::HubLock::HubLock(Context& ctx) : ctx_(ctx) {
  in_hub = true;
  ctx_.hub_mutex_.lock();
}

Context::HubLock::~HubLock() {
  ctx_.hub_.take_retired(retired);
  ctx_.hub_mutex_.unlock();
  in_hub = false;
  for (auto& post : after_unlock) post();
  after_unlock.clear();
  retired.clear();
}

void Context::after_hub(std::function<void()> post) {
  if (in_hub) after_unlock.push_back(std::move(post));
  else post();
}

std::shared_ptr<const std::string> Context::ledger() {
  std::shared_ptr<const std::string> text;
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    text = ledger_text_;
    version = ledger_version_;
  }
  std::vector<LedgerRow> rows;
  const std::uint64_t now = with_hub([&](Hub& h) {
    h.expire();
    if (!text || h.store_version() != version) rows = h.ledger_rows();
    return h.store_version();
  });
  if (text && now == version) return text;
  text = std::make_shared<const std::string>(ledger_json(rows));
  std::lock_guard<std::mutex> lock(ledger_mutex_);
  ledger_text_ = text;
  ledger_version_ = now;
  return text;
}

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
