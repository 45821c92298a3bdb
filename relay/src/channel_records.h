// What a node reads on its Redis channel: one message is one or more
// records, each fields as "<length>:<bytes>", the first being the kind:
// P packet, J peer_joined, L peer_left (eight fields each, in the order of
// Field below; what a script adds, the id and the count online, comes
// first, so that the rest of a packet's record is the node's own text), H
// heartbeat (one). The message comes from Redis, so it is read as any
// outside input: a malformed one is dropped whole.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "room_engine.h"

namespace velocrin::relay::channel {

inline constexpr std::size_t kRecordFields = 8;
// stream id, sender, seq and peers may be empty; last is the payload or the nick
enum Field : std::size_t { kKind, kId, kOnline, kRoom, kSender, kSeq, kPeers, kLast };

// Splits a message into its fields; false when malformed.
bool split(std::string_view text, std::vector<std::string_view>& out);
// Calls `record` with each record's fields, heartbeats left out; false
// (after the whole records before it) when the message ends inside one.
bool for_each_record(std::span<const std::string_view> fields,
                     const std::function<void(std::span<const std::string_view>)>& record);
// The frame a record becomes for the room whose id is `room_json` (a JSON
// string token), `tail` ending it; nullptr for a kind no member is sent.
FramePtr frame_of(std::span<const std::string_view> record, std::string_view room_json, std::string_view tail);

}  // namespace velocrin::relay::channel
