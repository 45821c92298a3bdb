#include "hub.h"

#include <algorithm>
#include <functional>
#include <variant>

#include "json_scan.h"
#include "protocol.h"

namespace velocrin::relay {
namespace {

// A packet record's own fields (type, a room id of at most 128 bytes, seq)
// take a few hundred bytes; more than this beside the payload is members
// the relay ignores.
constexpr std::size_t kFrameSlack = 1024;

// Spare store nodes a thread keeps: a round's packets and a little more.
constexpr std::size_t kSpareNodes = 256;

// A held packet as a join replays it, copied out of the store's lock.
struct Replay {
  std::uint64_t seq;
  std::shared_ptr<const std::string> owner;
  std::string_view payload;
  bool payload_empty;
};

}  // namespace

Hub::Hub(const Limits& limits, RunningClock::Source now_ms)
    : limits_(limits),
      clock_(std::move(now_ms)),
      shards_(std::make_unique<Shard[]>(kShards)),
      pending_(std::make_unique<Pending[]>(kPendingLists)) {}

Hub::~Hub() = default;

std::int64_t Hub::now() {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return clock_.now();
}

Hub::Pending& Hub::own_pending() {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t index = threads.fetch_add(1, std::memory_order_relaxed) % kPendingLists;
  return pending_[index];
}

Hub::StoreList& Hub::spare_nodes() {
  thread_local StoreList spare;
  return spare;
}

void Hub::recycle(StoreList& from, StoreList::iterator it) {
  StoreList& spare = spare_nodes();
  if (spare.size() < kSpareNodes) {
    it->owner.reset();
    spare.splice(spare.end(), from, it);
  } else {
    from.erase(it);
  }
}

std::size_t Hub::shard_index(std::string_view room) { return std::hash<std::string_view>{}(room) % kShards; }

Hub::Shard& Hub::shard_of(const ClientRecord* rec, const Peer& p) {
  if (rec) {
    if (auto* j = std::get_if<JoinRecord>(rec)) return shards_[shard_index(j->room)];
    if (auto* k = std::get_if<PacketRecord>(rec)) return shards_[shard_index(k->room)];
  }
  return shards_[p.state.id % kShards];
}

void Hub::connect(Peer& p) {
  if (p.state.connected) return;
  start_peer(p.state, next_id_.fetch_add(1, std::memory_order_relaxed), limits_, now());
  online_.fetch_add(1, std::memory_order_relaxed);
}

void Hub::disconnect(Peer& p) {
  if (!p.state.connected) return;
  p.state.connected = false;
  const std::size_t online = online_.fetch_sub(1, std::memory_order_relaxed) - 1;
  auto rooms = std::move(p.state.rooms);
  p.state.rooms.clear();
  // p is a member of each, so none of them is forgotten before its turn.
  for (Room* r : rooms) {
    Shard& s = shards_[r->shard];
    std::lock_guard<AdaptiveMutex> lock(s.mutex);
    auto it = r->members.find(&p);
    if (it == r->members.end()) continue;
    std::string nick = std::move(it->second);
    r->members.erase(it);
    if (!r->lobby) {
      auto frame = replies::peer_left(r->id_json, nick, r->members.size(), replies::online_tail(online));
      for (auto& [peer, _] : r->members) peer->deliver(frame);
    }
    maybe_forget(s, *r);
  }
  forget_emptied();
}

Verdict Hub::handle(Peer& p, ClientRecord* rec, const Body& frame, std::int64_t now, std::string* reason) {
  Shard& s = shard_of(rec, p);
  std::lock_guard<AdaptiveMutex> lock(s.mutex);
  return rec ? handle_record(*this, limits_, s.counters, p, *rec, frame, now, reason)
             : handle_binary(*this, limits_, s.counters, p, now);
}

Verdict Hub::receive(Peer& p, std::shared_ptr<const std::string> frame, std::string* reason) {
  ClientRecord rec = parse_record(*frame);
  return receive(p, std::move(rec), frame, reason);
}

Verdict Hub::receive(Peer& p, ClientRecord rec, const std::shared_ptr<const std::string>& frame, std::string* reason) {
  const std::int64_t t = now();
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    retired_.clear();
    expire_locked(t);
  }
  const Verdict v = handle(p, &rec, frame, t, reason);
  flush_own();
  return v;
}

Verdict Hub::receive_binary(Peer& p) { return handle(p, nullptr, nullptr, now(), nullptr); }

void Hub::receive(std::vector<Received>& batch) {
  const std::int64_t t = now();
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    expire_locked(t);
  }
  for (Received& r : batch) {
    if (!r.from->state.connected) continue;
    r.verdict = handle(*r.from, r.frame ? &r.rec : nullptr, r.frame, t, &r.reason);
  }
  flush_own();
}

bool Hub::is_member(Peer& p, const std::string& room) {
  const Shard& s = shards_[shard_index(room)];
  auto it = s.rooms.find(room);
  return it != s.rooms.end() && it->second->members.count(&p);
}

void Hub::join(Peer& p, JoinRecord& j) {
  std::string& room_id = j.room;
  const std::size_t index = shard_index(room_id);
  Shard& s = shards_[index];
  auto it = s.rooms.find(room_id);
  Room* r = it == s.rooms.end() ? nullptr : it->second.get();
  bool member = r && r->members.count(&p);
  if (!r) {
    auto fresh = std::make_unique<Room>();
    fresh->id = room_id;
    append_json_string(fresh->id_json, room_id);
    fresh->lobby = room_id == kLobby;
    fresh->shard = index;
    const std::string tag = ledger_tag(room_id);
    std::copy(tag.begin(), tag.end(), fresh->tag.begin());
    r = fresh.get();
    if (!r->lobby) chats_.fetch_add(1, std::memory_order_relaxed);
    s.rooms.emplace(std::move(room_id), std::move(fresh));
  }
  r->members[&p] = std::move(j.nick);
  if (!member) p.state.rooms.push_back(r);

  const std::size_t peers = r->members.size();
  const auto tail = replies::online_tail(online());
  p.deliver(replies::joined(r->id_json, peers, tail));

  // Every join replays what the room still holds, oldest first: a client
  // joins again on purpose to collect what it missed.
  std::vector<Replay> replay;
  if (r->pending.load(std::memory_order_acquire) > 0) flush_all();
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    const std::size_t skip = r->held.size() > kMostReplayed ? r->held.size() - kMostReplayed : 0;
    replay.reserve(r->held.size() - skip);
    for (auto sit = r->held.begin() + static_cast<std::ptrdiff_t>(skip); sit != r->held.end(); ++sit)
      if ((*sit)->sender != p.state.id)
        replay.push_back(Replay{(*sit)->seq, (*sit)->owner, (*sit)->payload, (*sit)->payload_empty});
    charge_replay(p.state, r->held.size() - skip);
  }
  for (const Replay& h : replay)
    p.deliver(replies::replay(r->id_json, std::to_string(h.seq), h.owner, h.payload, h.payload_empty, tail));

  // A repeated join (the client re-joins the lobby every few seconds) is not
  // news to the others.
  if (!member && !r->lobby) {
    auto frame = replies::peer_joined(r->id_json, peers, tail);
    for (auto& [peer, _] : r->members)
      if (peer != &p) peer->deliver(frame);
  }
}

bool Hub::packet(Peer& p, PacketRecord& k, const Body& owner, std::int64_t now) {
  Shard& s = shards_[shard_index(k.room)];
  auto it = s.rooms.find(k.room);
  if (it == s.rooms.end() || !it->second->members.count(&p)) return false;
  Room& r = *it->second;
  std::string_view payload = k.payload;

  // A payload far smaller than its frame is copied out: neither the store
  // nor a slow reader's queue may pin the rest of the frame.
  Body body = owner;
  if (owner && owner->size() - payload.size() > kFrameSlack) {
    body = make_body(payload);
    payload = *body;
  }

  // One frame for every receiver; only its small head is new text.
  FramePtr frame = replies::packet(r.id_json, std::to_string(k.seq), body, payload, replies::online_tail(online()));
  for (auto& [peer, _] : r.members)
    if (peer != &p) peer->deliver(frame);

  if (!r.lobby) {
    ++s.counters.messages;
    StoreList node;
    if (StoreList& spare = spare_nodes(); spare.empty())
      node.emplace_back();
    else
      node.splice(node.end(), spare, spare.begin());
    node.front() = Stored{&r, std::move(body), payload, k.payload_empty, k.seq, now, p.state.id, ++r.sent};
    r.pending.fetch_add(1, std::memory_order_relaxed);
    Pending& own = own_pending();
    std::lock_guard<AdaptiveMutex> lock(own.mutex);
    own.list.splice(own.list.end(), node);
  }
  return true;
}

bool Hub::flush_locked(Pending& p, std::vector<std::string>* emptied) {
  if (p.list.empty()) return false;
  std::lock_guard<AdaptiveMutex> lock(store_mutex_);
  while (!p.list.empty()) {
    StoreList node;
    node.splice(node.end(), p.list, p.list.begin());
    Room& r = *node.front().room;
    store_locked(r, node);
    // Refused: its payload is freed with the retired ones, outside the lock.
    if (!node.empty()) {
      retired_.push_back(std::move(node.front().owner));
      recycle(node, node.begin());
    }
    r.pending.fetch_sub(1, std::memory_order_release);
  }
  if (emptied) emptied->swap(emptied_);
  return true;
}

void Hub::flush_all() {
  for (std::size_t i = 0; i < kPendingLists; ++i) {
    std::lock_guard<AdaptiveMutex> lock(pending_[i].mutex);
    flush_locked(pending_[i], nullptr);
  }
}

void Hub::flush_own() {
  std::vector<std::string> emptied;
  bool flushed;
  {
    Pending& own = own_pending();
    std::lock_guard<AdaptiveMutex> lock(own.mutex);
    flushed = flush_locked(own, &emptied);
  }
  if (flushed)
    forget(emptied);
  else
    forget_emptied();
}

void Hub::store_locked(Room& r, StoreList& node) {
  Stored& s = node.front();
  const std::size_t bytes = s.payload.size();
  if (bytes > limits_.room_bytes || bytes > limits_.total_bytes || limits_.room_packets == 0 ||
      limits_.total_packets == 0)
    return;
  while (!r.held.empty() && (r.held.size() + 1 > limits_.room_packets || r.held_bytes + bytes > limits_.room_bytes))
    drop_oldest_of_locked(r);
  // A room's packets sit in the global list in their order but for those of
  // two loops' rounds that met, so the oldest packet overall is the oldest
  // of its room, or one of its room sent a moment before.
  while (!store_.empty() && (store_.size() + 1 > limits_.total_packets || stored_bytes_ + bytes > limits_.total_bytes))
    drop_oldest_of_locked(*store_.front().room);
  // Loops read the clock apart; the list stays in time order for expiry.
  if (!store_.empty()) s.at_ms = std::max(s.at_ms, store_.back().at_ms);
  // Pending lists arrive one after another: a packet goes behind those sent
  // to its room before it, wherever they waited.
  std::size_t later = 0;
  for (auto h = r.held.end(); h != r.held.begin() && (*std::prev(h))->order > s.order; --h) ++later;
  ++store_version_;
  store_.splice(store_.end(), node);
  r.held.insert_before_last(later, std::prev(store_.end()));
  r.held_bytes += bytes;
  stored_bytes_ += bytes;
}

void Hub::drop_oldest_of_locked(Room& r) {
  ++store_version_;
  auto sit = r.held.front();
  r.held.pop_front();
  r.held_bytes -= sit->payload.size();
  stored_bytes_ -= sit->payload.size();
  retired_.push_back(std::move(sit->owner));
  recycle(store_, sit);
  // Its members are its shard's to see; the room is looked at from there.
  if (r.held.empty()) emptied_.push_back(r.id);
}

void Hub::maybe_forget(Shard& s, Room& r) {
  if (!r.members.empty()) return;
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    if (!r.held.empty() || r.pending.load(std::memory_order_relaxed) > 0) return;
  }
  if (!r.lobby) chats_.fetch_sub(1, std::memory_order_relaxed);
  s.rooms.erase(r.id);  // destroys r
}

void Hub::forget_emptied() {
  std::vector<std::string> ids;
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    if (emptied_.empty()) return;
    ids.swap(emptied_);
  }
  forget(ids);
}

void Hub::forget(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Shard& s = shards_[shard_index(id)];
    std::lock_guard<AdaptiveMutex> lock(s.mutex);
    auto it = s.rooms.find(id);
    if (it != s.rooms.end()) maybe_forget(s, *it->second);
  }
}

void Hub::take_retired(std::vector<std::shared_ptr<const std::string>>& into) {
  std::lock_guard<AdaptiveMutex> lock(store_mutex_);
  into.swap(retired_);
}

void Hub::expire() {
  const std::int64_t t = now();
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    expire_locked(t);
  }
  forget_emptied();
}

void Hub::expire_locked(std::int64_t now) {
  const std::int64_t cutoff = now - limits_.retention_ms;
  while (!store_.empty() && store_.front().at_ms <= cutoff) drop_oldest_of_locked(*store_.front().room);
}

Counters Hub::counters() {
  Counters sum;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard<AdaptiveMutex> lock(shards_[i].mutex);
    sum.messages += shards_[i].counters.messages;
    sum.dropped += shards_[i].counters.dropped;
    sum.limited += shards_[i].counters.limited;
  }
  return sum;
}

std::size_t Hub::stored_packets() {
  std::lock_guard<AdaptiveMutex> lock(store_mutex_);
  return store_.size();
}

std::size_t Hub::stored_bytes() {
  std::lock_guard<AdaptiveMutex> lock(store_mutex_);
  return stored_bytes_;
}

std::uint64_t Hub::store_version() {
  std::lock_guard<AdaptiveMutex> lock(store_mutex_);
  return store_version_;
}

std::string Hub::stats_json() {
  expire();
  const std::int64_t t = now();
  std::size_t stored, bytes;
  {
    std::lock_guard<AdaptiveMutex> lock(store_mutex_);
    stored = store_.size();
    bytes = stored_bytes_;
  }
  const Counters c = counters();
  std::int64_t started;
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    started = clock_.started();
  }
  return replies::stats_json({online(), c.messages, chats(), (t - started) / 1000,
                              static_cast<double>(limits_.retention_ms) / 1000, stored, bytes, c.dropped,
                              c.limited});
}

std::vector<LedgerRow> Hub::ledger_rows(std::uint64_t* version) {
  expire();
  std::vector<LedgerRow> rows;
  std::lock_guard<std::mutex> clock_lock(clock_mutex_);
  std::lock_guard<AdaptiveMutex> lock(store_mutex_);
  if (version) *version = store_version_;
  rows.reserve(store_.size());
  for (auto it = store_.rbegin(); it != store_.rend(); ++it)
    rows.push_back(LedgerRow{it->room->tag, it->seq, it->payload.size(), clock_.wall_of(it->at_ms)});
  return rows;
}

}  // namespace velocrin::relay
