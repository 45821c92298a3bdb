#include "hub.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json_scan.h"
#include "protocol.h"

namespace velocrin::relay {
namespace {

// A packet record's own fields (type, a room id of at most 128 bytes, seq)
// take a few hundred bytes; more than this beside the payload is members
// the relay ignores.
constexpr std::size_t kFrameSlack = 1024;

}  // namespace

const char* verdict_code(Verdict v) {
  switch (v) {
    case Verdict::accepted: return "accepted";
    case Verdict::bad_record: return "bad_record";
    case Verdict::rate_limited: return "rate_limited";
    case Verdict::too_many_rooms: return "too_many_rooms";
    case Verdict::not_joined: return "not_joined";
    case Verdict::too_large: return "too_large";
  }
  return "unknown";
}

Hub::Hub(const Limits& limits, Clock now_ms)
    : limits_(limits), now_(std::move(now_ms)), started_ms_(now_()), last_wall_ms_(started_ms_) {}

// The wall clock may be stepped back; the hub's time runs on from where it
// was, so a step neither lengthens a packet's retention nor stops a socket's
// refill.
std::int64_t Hub::now() {
  const std::int64_t wall = now_();
  if (wall < last_wall_ms_) stepped_back_ms_ += last_wall_ms_ - wall;
  last_wall_ms_ = wall;
  return wall + stepped_back_ms_;
}

Hub::~Hub() = default;

void Hub::connect(Peer& p) {
  if (p.hub.connected) return;
  p.hub.id = next_id_++;
  p.hub.connected = true;
  p.hub.tokens = limits_.burst;
  p.hub.refilled_ms = now();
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
    std::string text = R"({"type":"peer_left","chatHash":)" + r->id_json + R"(,"nick":)";
    append_json_string(text, nick);
    text += R"(,"peers":)" + std::to_string(r->members.size()) + online_tail();
    auto frame = small(std::move(text));
    for (auto& [peer, _] : r->members) peer->deliver(frame);
    maybe_forget(*r);
  }
}

std::string Hub::online_tail() const { return R"(,"online":)" + std::to_string(online_) + "}"; }

FramePtr Hub::small(std::string text) const {
  auto f = std::make_shared<Frame>();
  f->head = std::move(text);
  return f;
}

void Hub::send_error(Peer& p, Verdict v) {
  p.deliver(small(std::string(R"({"type":"error","error":")") + verdict_code(v) + "\"" + online_tail()));
}

namespace {

bool take_from(double& tokens, std::int64_t& refilled_ms, double rate, double burst, std::int64_t now) {
  if (now > refilled_ms) {
    tokens = std::min(burst, tokens + static_cast<double>(now - refilled_ms) * rate / 1000.0);
    refilled_ms = now;
  }
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

}  // namespace

bool take_token(PeerState& s, const Limits& limits, std::int64_t now) {
  if (!take_from(s.tokens, s.refilled_ms, limits.rate, limits.burst, now)) return false;
  s.told_limited = false;
  return true;
}

Verdict admit_lobby_packet(PeerState& s, std::size_t payload_bytes, const Limits& limits, std::int64_t now) {
  if (payload_bytes > limits.lobby_payload) return Verdict::too_large;
  if (s.lobby_refilled_ms == 0) {
    s.lobby_tokens = limits.lobby_burst;
    s.lobby_refilled_ms = now;
  }
  return take_from(s.lobby_tokens, s.lobby_refilled_ms, limits.lobby_rate, limits.lobby_burst, now)
             ? Verdict::accepted
             : Verdict::rate_limited;
}

Verdict Hub::receive(Peer& p, std::shared_ptr<const std::string> frame, std::string* reason) {
  ClientRecord rec = parse_record(*frame);
  return receive(p, std::move(rec), frame, reason);
}

Verdict Hub::receive(Peer& p, ClientRecord rec, const std::shared_ptr<const std::string>& frame, std::string* reason) {
  retired_.clear();
  const std::int64_t now = this->now();
  if (!take_token(p.hub, limits_, now)) {
    ++counters_.limited;
    // One notice per stretch of refused frames, so a flood is not answered
    // with a flood.
    if (!p.hub.told_limited) send_error(p, Verdict::rate_limited);
    p.hub.told_limited = true;
    return Verdict::rate_limited;
  }
  expire(now);
  Verdict v = Verdict::bad_record;
  if (auto* j = std::get_if<JoinRecord>(&rec)) {
    v = join(p, std::move(j->room), std::move(j->nick));
  } else if (auto* k = std::get_if<PacketRecord>(&rec)) {
    v = packet(p, k->room, k->seq, k->payload, k->payload_empty, frame, now);
  } else if (reason) {
    *reason = std::get<BadRecord>(rec).reason;
  }
  if (v == Verdict::bad_record) ++counters_.dropped;
  else if (v != Verdict::accepted) ++counters_.limited;
  if (v != Verdict::accepted) send_error(p, v);
  return v;
}

Verdict Hub::receive_binary(Peer& p) {
  if (!take_token(p.hub, limits_, now())) {
    ++counters_.limited;
    return Verdict::rate_limited;
  }
  ++counters_.dropped;
  send_error(p, Verdict::bad_record);
  return Verdict::bad_record;
}

Verdict Hub::join(Peer& p, std::string room_id, std::string nick) {
  auto it = rooms_.find(room_id);
  Room* r = it == rooms_.end() ? nullptr : it->second.get();
  bool member = r && r->members.count(&p);
  if (!member && p.hub.rooms.size() >= limits_.max_rooms) return Verdict::too_many_rooms;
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
  r->members[&p] = std::move(nick);
  if (!member) p.hub.rooms.push_back(r);

  const std::string peers = std::to_string(r->members.size());
  p.deliver(small(R"({"type":"joined","chatHash":)" + r->id_json + R"(,"peers":)" + peers + online_tail()));

  // Every join replays what the room still holds, oldest first: a client
  // joins again on purpose to collect what it missed.
  const std::string tail = online_tail();
  for (auto sit : r->held) {
    const Stored& s = *sit;
    if (s.sender == p.hub.id) continue;
    auto f = std::make_shared<Frame>();
    f->head = R"({"type":"packet","chatHash":)" + r->id_json + R"(,"seq":)" + std::to_string(s.seq) + R"(,"payload":)";
    f->owner = s.owner;
    f->body = s.payload.substr(0, s.payload.size() - 1);  // without its closing brace
    f->tail = (s.payload_empty ? R"("replayed":true})" : R"(,"replayed":true})") + tail;
    p.deliver(f);
  }

  // A repeated join (the client re-joins the lobby every few seconds) is not
  // news to the others.
  if (!member && !r->lobby) {
    std::string text = R"({"type":"peer_joined","chatHash":)" + r->id_json + R"(,"peers":)" + peers + tail;
    auto frame = small(std::move(text));
    for (auto& [peer, _] : r->members)
      if (peer != &p) peer->deliver(frame);
  }
  return Verdict::accepted;
}

Verdict Hub::packet(Peer& p, const std::string& room_id, std::uint64_t seq, std::string_view payload,
                    bool payload_empty, const std::shared_ptr<const std::string>& owner, std::int64_t now) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end() || !it->second->members.count(&p)) return Verdict::not_joined;
  Room& r = *it->second;
  if (r.lobby)
    if (Verdict v = admit_lobby_packet(p.hub, payload.size(), limits_, now); v != Verdict::accepted) return v;

  // A payload far smaller than its frame is copied out: neither the store
  // nor a slow reader's queue may pin the rest of the frame.
  Body body = owner;
  if (owner && owner->size() - payload.size() > kFrameSlack) {
    body = make_body(payload);
    payload = *body;
  }

  // One frame for every receiver; only its small head is new text.
  auto f = std::make_shared<Frame>();
  constexpr std::string_view kOpen = R"({"type":"packet","chatHash":)";
  constexpr std::string_view kSeq = R"(,"seq":)";
  constexpr std::string_view kPayload = R"(,"payload":)";
  const std::string seq_text = std::to_string(seq);
  f->head.reserve(kOpen.size() + r.id_json.size() + kSeq.size() + seq_text.size() + kPayload.size());
  f->head.append(kOpen).append(r.id_json).append(kSeq).append(seq_text).append(kPayload);
  f->owner = body;
  f->body = payload;
  f->tail = online_tail();
  FramePtr frame = std::move(f);
  for (auto& [peer, _] : r.members)
    if (peer != &p) peer->deliver(frame);

  if (!r.lobby) {
    ++counters_.messages;
    store(r, Stored{&r, std::move(body), payload, payload_empty, seq, now, p.hub.id});
  }
  return Verdict::accepted;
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

void Hub::expire() { expire(now()); }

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
  expire();
  nlohmann::ordered_json j = {
      {"ok", true},
      {"online", online_},
      {"messages", counters_.messages},
      {"chats", chats()},
      {"uptime_s", (now() - started_ms_) / 1000},
      {"stored", store_.size()},
      {"stored_bytes", stored_bytes_},
      {"dropped", counters_.dropped},
      {"limited", counters_.limited},
  };
  return j.dump();
}

std::vector<LedgerRow> Hub::ledger_rows() {
  expire();
  std::vector<LedgerRow> rows;
  rows.reserve(store_.size());
  for (auto it = store_.rbegin(); it != store_.rend(); ++it)
    rows.push_back(LedgerRow{it->room->tag, it->seq, it->payload.size(), it->at_ms - stepped_back_ms_});
  return rows;
}

std::string ledger_json(const std::vector<LedgerRow>& rows) {
  std::string out = R"({"ok":true,"entries":[)";
  out.reserve(out.size() + rows.size() * 96);
  bool first = true;
  for (const LedgerRow& r : rows) {
    if (!first) out += ',';
    first = false;
    out += R"({"chatHash":")";
    out.append(r.tag.data(), r.tag.size());
    out += "\xE2\x80\xA6\"";  // "…"
    out += R"(,"seq":)" + std::to_string(r.seq) + R"(,"bytes":)" + std::to_string(r.bytes) +
           R"(,"timestamp":)" + std::to_string(r.at_ms) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace velocrin::relay
