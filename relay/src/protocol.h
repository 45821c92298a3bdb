// The records a client sends, checked field by field, and the small records
// the relay answers with. A record that fails a check is dropped by the caller;
// the reason is for the log and the counters, never sent with any payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velocrin::relay {

inline constexpr std::string_view kLobby = "__presence__";
inline constexpr std::size_t kMaxRoomIdBytes = 128;
inline constexpr std::size_t kMaxNickBytes = 128;
// Sequence numbers are JavaScript numbers on the client: only safe integers
// survive a round trip unchanged.
inline constexpr std::uint64_t kMaxSeq = (std::uint64_t{1} << 53) - 1;

struct JoinRecord {
  std::string room;
  std::string nick;
};

struct PacketRecord {
  std::string room;
  std::uint64_t seq = 0;
  std::string_view payload;  // raw object text, points into the frame
  bool payload_empty = false;  // "{}": matters when a member is appended
};

struct BadRecord {
  std::string reason;
};

using ClientRecord = std::variant<JoinRecord, PacketRecord, BadRecord>;

// Parses one text frame. A PacketRecord's payload views into `frame`.
ClientRecord parse_record(std::string_view frame);

// What the public ledger shows of a room: the first 12 hex digits of
// SHA-256 over "velocrin-ledger-v1:" and the room id. Twelve digits of a
// digest say nothing about the id that is quicker to use than guessing all
// of it, unlike twelve of its own sixteen.
inline constexpr std::string_view kLedgerLabel = "velocrin-ledger-v1:";
inline constexpr std::size_t kLedgerTagChars = 12;
std::string ledger_tag(std::string_view room);

}  // namespace velocrin::relay
