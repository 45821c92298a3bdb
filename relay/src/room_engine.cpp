/*
 * Builds outgoing frames and puts client frames through the shared rules. A text frame goes to
 * handle_record(), which takes a token from the peer's bucket, checks membership and limits, calls
 * the store, and turns the verdict into a counter and an error reply; a binary frame is refused
 * even when it has a token. Both buckets and the notice flag live in PeerState without a lock, so
 * calls for one peer must not overlap.
 */
#include "room_engine.h"

#include <algorithm>

#include "replies.h"

namespace velocrin::relay {

namespace {

std::size_t total(Frame::Pieces pieces) {
  std::size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  return n;
}

char* put(char* to, Frame::Pieces pieces) {
  for (std::string_view p : pieces) to = std::copy(p.begin(), p.end(), to);
  return to;
}

}  // namespace

Frame::Frame(Pieces head, Body owner, std::string_view body, Pieces tail)
    : head_size_(total(head)), tail_size_(total(tail)), owner_(std::move(owner)), body_(body) {
  char* to = inline_.data();
  // text() picks the buffer by whether spilled_ is empty, so it is filled only past kInline: 240
  // bytes stay inline, 241 spill. The body is not counted, since it is not copied.
  if (head_size_ + tail_size_ > kInline) {
    spilled_.resize(head_size_ + tail_size_);
    to = spilled_.data();
  }
  put(put(to, head), tail);
}

Frame::Frame(std::string text) : head_size_(text.size()) {
  if (head_size_ > kInline)
    spilled_ = std::move(text);
  else
    std::copy(text.begin(), text.end(), inline_.data());
}

std::string Frame::str() const {
  std::string s;
  s.reserve(size());
  s.append(head()).append(body_).append(tail());
  return s;
}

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

RunningClock::RunningClock(Source wall) : wall_(std::move(wall)), started_ms_(wall_()), last_wall_ms_(started_ms_) {}

std::int64_t RunningClock::now() {
  const std::int64_t wall = wall_();
  // A wall clock going from 1000 to 400 adds 600 here, so now() returns 1000 again, and 1050 once
  // the wall reads 450. Steps forward pass through.
  if (wall < last_wall_ms_) stepped_back_ms_ += last_wall_ms_ - wall;
  last_wall_ms_ = wall;
  return wall + stepped_back_ms_;
}

namespace {

bool take_from(double& tokens, std::int64_t& refilled_ms, double rate, double burst, std::int64_t now) {
  if (now > refilled_ms) {
    // At a rate of 5, 200 ms add one token. Fractions stay in the bucket, so frequent calls lose
    // nothing.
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
  // Checked before the bucket, so an oversized packet costs no lobby token.
  if (payload_bytes > limits.lobby_payload) return Verdict::too_large;
  return take_from(s.lobby_tokens, s.lobby_refilled_ms, limits.lobby_rate, limits.lobby_burst, now)
             ? Verdict::accepted
             : Verdict::rate_limited;
}

void charge_replay(PeerState& s, std::size_t replayed) {
  // With 2 tokens left, a replay of 1000 packets leaves -8, and nothing passes until 9 tokens have
  // been refilled.
  s.tokens -= static_cast<double>(replayed) / kReplayedPerToken;
}

void start_peer(PeerState& s, std::uint64_t id, const Limits& limits, std::int64_t now) {
  s.id = id;
  s.connected = true;
  s.tokens = limits.burst;
  s.refilled_ms = now;
  s.lobby_tokens = limits.lobby_burst;
  s.lobby_refilled_ms = now;
}

namespace {

void send_error(RoomStore& store, Peer& p, Verdict v) {
  p.deliver(replies::error(v, replies::online_tail(store.online())));
}

}  // namespace

Verdict handle_record(RoomStore& store, const Limits& limits, Counters& counts, Peer& p, ClientRecord& rec,
                      const Body& frame, std::int64_t now, std::string* reason) {
  if (!take_token(p.state, limits, now)) {
    ++counts.limited;
    // One notice per stretch of refused frames, so a flood is not answered
    // with a flood.
    if (!p.state.told_limited) send_error(store, p, Verdict::rate_limited);
    p.state.told_limited = true;
    return Verdict::rate_limited;
  }
  Verdict v = Verdict::bad_record;
  if (auto* j = std::get_if<JoinRecord>(&rec)) {
    // Joining a room again skips both limits, so a peer at max_rooms can still repeat a join.
    if (!store.is_member(p, j->room) && (store.rooms_of(p) >= limits.max_rooms || store.memberships_full())) {
      v = Verdict::too_many_rooms;
    } else {
      store.join(p, *j);
      v = Verdict::accepted;
    }
  } else if (auto* k = std::get_if<PacketRecord>(&rec)) {
    // The lobby goes out to everyone online: only small records, at its own low rate.
    v = !store.is_member(p, k->room) ? Verdict::not_joined
        : k->room == kLobby          ? admit_lobby_packet(p.state, k->payload.size(), limits, now)
                                     : Verdict::accepted;
    // The store has the last word on membership. A lobby token taken just above is not given back
    // when it refuses.
    if (v == Verdict::accepted && !store.packet(p, *k, frame, now)) v = Verdict::not_joined;
  } else if (reason) {
    *reason = std::get<BadRecord>(rec).reason;
  }
  if (v == Verdict::bad_record) ++counts.dropped;
  else if (v != Verdict::accepted) ++counts.limited;
  if (v != Verdict::accepted) send_error(store, p, v);
  return v;
}

Verdict handle_binary(RoomStore& store, const Limits& limits, Counters& counts, Peer& p, std::int64_t now) {
  // A refusal here sends no notice and leaves told_limited alone, so the next refused text frame
  // can still be told.
  if (!take_token(p.state, limits, now)) {
    ++counts.limited;
    return Verdict::rate_limited;
  }
  ++counts.dropped;
  send_error(store, p, Verdict::bad_record);
  return Verdict::bad_record;
}

}  // namespace velocrin::relay
