/*
 * Passes broker calls to the one Hub it owns by running a lambda inside with_hub(). An InHub scope
 * marks the thread as inside, and whatever after_unlock() collects meanwhile runs when that scope
 * ends. The ledger also keeps its last text, under a mutex of its own, so that an unchanged store
 * costs no rebuild.
 */
#include "hub_broker.h"

#include <utility>

namespace velocrin::relay {

namespace {

// Per thread: inside a with_hub(), what waits for its end.
thread_local bool in_hub = false;
thread_local std::vector<std::function<void()>> after_unlock_posts;
thread_local std::vector<std::shared_ptr<const std::string>> retired;

}  // namespace

HubBroker::HubBroker(const Limits& limits, RunningClock::Source now_ms) : hub_(limits, std::move(now_ms)) {}

HubBroker::InHub::InHub(HubBroker& b) : b_(b) { in_hub = true; }

HubBroker::InHub::~InHub() {
  b_.hub_.take_retired(retired);
  // Cleared before the posts run: a post that itself calls after_unlock() then runs its argument
  // at once instead of growing the vector this loop walks.
  in_hub = false;
  for (auto& post : after_unlock_posts) post();
  after_unlock_posts.clear();
  retired.clear();
}

void HubBroker::after_unlock(std::function<void()> post) {
  if (in_hub) after_unlock_posts.push_back(std::move(post));
  else post();
}

void HubBroker::connect(Peer& p, std::function<void(std::size_t)> counted) {
  // with_hub() has returned before counted is called, so the callback runs outside the hub.
  counted(with_hub([&](Hub& h) {
    h.connect(p);
    return h.online();
  }));
}

std::size_t HubBroker::disconnect(Peer& p) {
  return with_hub([&](Hub& h) {
    h.disconnect(p);
    return h.online();
  });
}

void HubBroker::receive(std::vector<Received>& batch) {
  with_hub([&](Hub& h) { h.receive(batch); });
}

bool HubBroker::take_control_token(Peer& p) {
  return with_hub([&](Hub& h) { return h.take_control_token(p); });
}

void HubBroker::sweep() {
  with_hub([](Hub& h) { h.expire(); });
}

void HubBroker::stats(Answer done) { done(with_hub([](Hub& h) { return h.stats_json(); })); }

void HubBroker::ledger(Answer done) {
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
    // Other loops store and drop meanwhile: the version is the one the rows were copied at.
    std::uint64_t at = h.store_version();
    // When the cached text is current, rows stays empty and the same test below skips the build.
    if (!text || at != version) rows = h.ledger_rows(&at);
    return at;
  });
  if (!text || now != version) {
    text = std::make_shared<const std::string>(replies::ledger_json(rows));
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    ledger_text_ = text;
    ledger_version_ = now;
  }
  done(*text);
}

}  // namespace velocrin::relay
