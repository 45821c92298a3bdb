// The records the relay sends, built in one place for every store. Each
// ends with "online"; a store builds that tail once per batch of frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "room_engine.h"

namespace velocrin::relay::replies {

// `,"online":N}`, the end of every record, built without an allocation.
class OnlineTail {
 public:
  explicit OnlineTail(std::size_t online);
  operator std::string_view() const { return {text_.data(), size_}; }

 private:
  std::array<char, 40> text_;
  std::size_t size_;
};
inline OnlineTail online_tail(std::size_t online) { return OnlineTail(online); }
// A frame of one small text.
FramePtr small(std::string text);

// `room` is the room id as a JSON string token, `seq` its digits.
FramePtr error(Verdict v, std::string_view tail);
FramePtr joined(std::string_view room, std::uint64_t peers, std::string_view tail);
FramePtr peer_joined(std::string_view room, std::uint64_t peers, std::string_view tail);
FramePtr peer_left(std::string_view room, std::string_view nick, std::uint64_t peers, std::string_view tail);
// A live packet: the payload's bytes as the sender sent them.
FramePtr packet(std::string_view room, std::string_view seq, Body owner, std::string_view payload,
                std::string_view tail);
// A held packet on a join: `"replayed":true` added as the payload's last
// member (`payload_empty` for "{}").
FramePtr replay(std::string_view room, std::string_view seq, Body owner, std::string_view payload, bool payload_empty,
                std::string_view tail);

struct Stats {
  std::uint64_t online, messages, chats;
  std::int64_t uptime_s;
  double retention_s;
  std::uint64_t stored, stored_bytes, dropped, limited;
};
// /api/stats
std::string stats_json(const Stats& s);
// /api/ledger: {"ok":true,"entries":[...]}, one entry per row in the given order.
std::string ledger_json(const std::vector<LedgerRow>& rows);

}  // namespace velocrin::relay::replies
