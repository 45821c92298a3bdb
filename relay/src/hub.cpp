#include "hub.h"

#include <algorithm>

#include "json_scan.h"
#include "protocol.h"

namespace velocrin::relay {
namespace {

// A packet record's own fields (type, a room id of at most 128 bytes, seq)
// take a few hundred bytes; more than this beside the payload is members
// the relay ignores.
constexpr std::size_t kFrameSlack = 1024;

}  // namespace

Hub::Hub(const Limits& limits, RunningClock::Source now_ms) : limits_(limits), clock_(std::move(now_ms)) {}

Hub::~Hub() = default;

void Hub::connect(Peer& p) {
  if (p.hub.connected) return;
  start_peer(p.hub, next_id_++, limits_, clock_.now());
  ++online_;
}

void Hub::disconnect(Peer& p) {
  if (!p.hub.connected) return;
  p.hub.connected = false;
  --online_;
  auto rooms = std::move(p.hub.rooms);
  p.hub.rooms.clear();
  for (Room* r : rooms) {
    auto it = r->members.find(&p);
    if (it == r->members.end()) continue;
    std::string nick = std::move(it->second);
    r->members.erase(it);
    if (r->lobby) {
      maybe_forget(*r);
      continue;
    }
    auto frame = replies::peer_left(r->id_json, nick, r->members.size(), replies::online_tail(online_));
    for (auto& [peer, _] : r->members) peer->deliver(frame);
    maybe_forget(*r);
  }
}

Verdict Hub::receive(Peer& p, std::shared_ptr<const std::string> frame, std::string* reason) {
  ClientRecord rec = parse_record(*frame);
  return receive(p, std::move(rec), frame, reason);
}

Verdict Hub::receive(Peer& p, ClientRecord rec, const std::shared_ptr<const std::string>& frame, std::string* reason) {
  retired_.clear();
  const std::int64_t now = clock_.now();
  expire(now);
  return handle_record(*this, limits_, counters_, p, rec, frame, now, reason);
}

Verdict Hub::receive_binary(Peer& p) { return handle_binary(*this, limits_, counters_, p, clock_.now()); }

bool Hub::is_member(Peer& p, const std::string& room) {
  auto it = rooms_.find(room);
  return it != rooms_.end() && it->second->members.count(&p);
}

void Hub::join(Peer& p, JoinRecord& j) {
  std::string& room_id = j.room;
  auto it = rooms_.find(room_id);
  Room* r = it == rooms_.end() ? nullptr : it->second.get();
  bool member = r && r->members.count(&p);
  if (!r) {
    auto fresh = std::make_unique<Room>();
    fresh->id = room_id;
    append_json_string(fresh->id_json, room_id);
    fresh->lobby = room_id == kLobby;
    const std::string tag = ledger_tag(room_id);
    std::copy(tag.begin(), tag.end(), fresh->tag.begin());
    r = fresh.get();
    rooms_.emplace(std::move(room_id), std::move(fresh));
  }
  r->members[&p] = std::move(j.nick);
  if (!member) p.hub.rooms.push_back(r);

  const std::size_t peers = r->members.size();
  const std::string tail = replies::online_tail(online_);
  p.deliver(replies::joined(r->id_json, peers, tail));

  // Every join replays what the room still holds, oldest first: a client
  // joins again on purpose to collect what it missed.
  const std::size_t skip = r->held.size() > kMostReplayed ? r->held.size() - kMostReplayed : 0;
  charge_replay(p.hub, r->held.size() - skip);
  for (auto sit = r->held.begin() + static_cast<std::ptrdiff_t>(skip); sit != r->held.end(); ++sit) {
    const Stored& s = **sit;
    if (s.sender == p.hub.id) continue;
    p.deliver(replies::replay(r->id_json, std::to_string(s.seq), s.owner, s.payload, s.payload_empty, tail));
  }

  // A repeated join (the client re-joins the lobby every few seconds) is not
  // news to the others.
  if (!member && !r->lobby) {
    auto frame = replies::peer_joined(r->id_json, peers, tail);
    for (auto& [peer, _] : r->members)
      if (peer != &p) peer->deliver(frame);
  }
}

bool Hub::packet(Peer& p, PacketRecord& k, const Body& owner, std::int64_t now) {
  auto it = rooms_.find(k.room);
  if (it == rooms_.end() || !it->second->members.count(&p)) return false;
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
  FramePtr frame = replies::packet(r.id_json, std::to_string(k.seq), body, payload, replies::online_tail(online_));
  for (auto& [peer, _] : r.members)
    if (peer != &p) peer->deliver(frame);

  if (!r.lobby) {
    ++counters_.messages;
    store(r, Stored{&r, std::move(body), payload, k.payload_empty, k.seq, now, p.hub.id});
  }
  return true;
}

void Hub::store(Room& r, Stored&& s) {
  const std::size_t bytes = s.payload.size();
  if (bytes > limits_.room_bytes || bytes > limits_.total_bytes || limits_.room_packets == 0 ||
      limits_.total_packets == 0)
    return;
  while (!r.held.empty() && (r.held.size() + 1 > limits_.room_packets || r.held_bytes + bytes > limits_.room_bytes))
    drop_oldest_of(r);
  while (!store_.empty() && (store_.size() + 1 > limits_.total_packets || stored_bytes_ + bytes > limits_.total_bytes))
    drop_oldest();
  ++store_version_;
  store_.push_back(std::move(s));
  r.held.push_back(std::prev(store_.end()));
  r.held_bytes += bytes;
  stored_bytes_ += bytes;
}

void Hub::drop_oldest_of(Room& r) {
  ++store_version_;
  auto sit = r.held.front();
  r.held.pop_front();
  r.held_bytes -= sit->payload.size();
  stored_bytes_ -= sit->payload.size();
  retired_.push_back(std::move(sit->owner));
  store_.erase(sit);
}

void Hub::drop_oldest() {
  // Each room's packets sit in the global list in the same order, so the
  // oldest packet overall is the oldest of its room.
  Room& r = *store_.front().room;
  drop_oldest_of(r);
  maybe_forget(r);
}

void Hub::maybe_forget(Room& r) {
  if (!r.members.empty() || !r.held.empty()) return;
  rooms_.erase(r.id);  // destroys r
}

void Hub::expire() { expire(clock_.now()); }

void Hub::expire(std::int64_t now) {
  const std::int64_t cutoff = now - limits_.retention_ms;
  while (!store_.empty() && store_.front().at_ms <= cutoff) drop_oldest();
}

std::size_t Hub::chats() const {
  std::size_t n = 0;
  for (const auto& [_, r] : rooms_)
    if (!r->lobby) ++n;
  return n;
}

std::string Hub::stats_json() {
  const std::int64_t now = clock_.now();
  expire(now);
  return replies::stats_json({online_, counters_.messages, chats(), (now - clock_.started()) / 1000,
                              static_cast<double>(limits_.retention_ms) / 1000, store_.size(),
                              stored_bytes_, counters_.dropped, counters_.limited});
}

std::vector<LedgerRow> Hub::ledger_rows() {
  expire();
  std::vector<LedgerRow> rows;
  rows.reserve(store_.size());
  for (auto it = store_.rbegin(); it != store_.rend(); ++it)
    rows.push_back(LedgerRow{it->room->tag, it->seq, it->payload.size(), clock_.wall_of(it->at_ms)});
  return rows;
}

}  // namespace velocrin::relay
