/*
 * Decides whether a new connection may enter and keeps the counts that decision rests on.
 * Admission checks the limits and builds a slot, which counts itself in; the slot counts itself
 * out when destroyed or when it gives way, whichever is first. Totals, per-address counts and
 * per-block lists change together under the registry's mutex, which the functions ending in
 * `_locked` expect to be held already.
 */
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "address.h"

namespace velocrin::relay {

// Takes no lock: the caller holds it. The list iterators are kept so that the slot can later
// remove itself without a search.
Slot::Slot(std::shared_ptr<Registry> reg, std::string addr, std::string key, std::string prefix)
    : reg_(std::move(reg)), addr_(std::move(addr)), key_(std::move(key)), prefix_(std::move(prefix)),
      active_ms_(now_ms()) {
  ++reg_->connections;
  ++reg_->pending;
  Registry::Count& c = reg_->per_address[key_];
  ++c.open;
  ++c.pending;
  Registry::Block& b = reg_->per_prefix[prefix_];
  ++b.count.open;
  ++b.count.pending;
  in_open_ = b.open.insert(b.open.end(), this);
  in_pending_ = b.pending.insert(b.pending.end(), this);
}

std::int64_t Slot::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Slot::settle_locked() {
  // After leaving, the map entries may be gone, and operator[] would create them anew with counts
  // that wrap below zero.
  if (!pending_ || left_) return;
  pending_ = false;
  --reg_->pending;
  --reg_->per_address[key_].pending;
  Registry::Block& b = reg_->per_prefix[prefix_];
  --b.count.pending;
  b.pending.erase(in_pending_);
}

void Slot::leave_locked() {
  if (left_) return;
  // Must come before `left_` is set, or it would return early and the pending counts would stay
  // too high.
  settle_locked();
  left_ = true;
  --reg_->connections;
  auto a = reg_->per_address.find(key_);
  if (--a->second.open == 0) reg_->per_address.erase(a);
  auto b = reg_->per_prefix.find(prefix_);
  // The list lives inside the block, so the slot leaves it before the block can be erased.
  b->second.open.erase(in_open_);
  if (--b->second.count.open == 0) reg_->per_prefix.erase(b);
}

std::shared_ptr<Session> Slot::give_way_locked() {
  auto s = session_.lock();
  // The slot's destructor later finds `left_` set and counts nothing twice.
  if (s) leave_locked();
  return s;
}

namespace {

// The longest idle connection of the block with the most, if that block
// holds more than `than`.
std::shared_ptr<Session> idlest_of_fullest(Registry& reg, std::size_t than) {
  Registry::Block* fullest = nullptr;
  for (auto& [_, b] : reg.per_prefix)
    if (b.count.open > than && (!fullest || b.count.open > fullest->count.open)) fullest = &b;
  if (!fullest) return nullptr;
  std::vector<Slot*> by_idle(fullest->open.begin(), fullest->open.end());
  std::sort(by_idle.begin(), by_idle.end(), [](Slot* a, Slot* b) { return a->active_ms() < b->active_ms(); });
  for (Slot* s : by_idle)
    if (auto gone = s->give_way_locked()) return gone;
  return nullptr;
}

// The oldest pending connection of the block with the most pending.
std::shared_ptr<Session> oldest_pending_of_busiest(Registry& reg) {
  std::vector<Registry::Block*> blocks;
  for (auto& [_, b] : reg.per_prefix)
    if (b.count.pending > 0) blocks.push_back(&b);
  std::sort(blocks.begin(), blocks.end(), [](auto* a, auto* b) { return a->count.pending > b->count.pending; });
  // A slot without a live session is passed over, then the next busiest block is tried. The
  // iterator advances before the call because a slot that gives way erases its own list node.
  for (Registry::Block* b : blocks)
    for (auto it = b->pending.begin(); it != b->pending.end();)
      if (auto gone = (*it++)->give_way_locked()) return gone;
  return nullptr;
}

}  // namespace

Admission admit(const std::shared_ptr<Registry>& reg, std::string addr, const Limits& l) {
  std::string key = address_key(addr);
  std::string prefix = prefix_key(addr);
  // Declared before the lock, so if an exception unwinds, the mutex is released before a session
  // held here is let go; a session's destructor takes the same mutex.
  Admission out;
  std::lock_guard<std::mutex> lock(reg->mutex);
  auto a = reg->per_address.find(key);
  const Registry::Count from = a == reg->per_address.end() ? Registry::Count{} : a->second;
  auto b = reg->per_prefix.find(prefix);
  const Registry::Count block = b == reg->per_prefix.end() ? Registry::Count{} : b->second.count;
  // The newcomer's own limits come first, so one that exceeds them never costs another connection
  // its place. `max_pending` is compared as it stands, so a 0 must have been replaced by a real
  // number beforehand.
  if (from.open >= l.max_per_address) {
    out.refusal = "per-address limit";
  } else if (block.open >= l.max_per_prefix) {
    out.refusal = "per-prefix limit";
  } else if (from.pending >= l.max_pending_per_address) {
    out.refusal = "per-address pending limit";
  } else if (block.pending >= l.max_pending_per_prefix) {
    out.refusal = "per-prefix pending limit";
  } else if (reg->pending >= l.max_pending) {
    // Its slot is given back at once; the session closes on its own loop.
    out.gives_way = oldest_pending_of_busiest(*reg);
    out.gave_way = "pending limit, the oldest request of the busiest network closed";
    if (!out.gives_way) out.refusal = "pending limit";
  } else if (reg->connections >= l.max_connections) {
    // Only for a newcomer whose block would still hold fewer.
    out.gives_way = idlest_of_fullest(*reg, block.open + 1);
    // With 3 open in the newcomer's block, another must hold at least 5; after the exchange both
    // hold 4 if it held 5. The newcomer's own block can never qualify.
    out.gave_way = "connection limit, the longest idle connection of the fullest network closed";
    if (!out.gives_way) out.refusal = "connection limit";
  }
  if (!out.refusal) out.slot = std::make_unique<Slot>(reg, std::move(addr), std::move(key), std::move(prefix));
  return out;
}

}  // namespace velocrin::relay
