// What a client of a sharded Redis must know to send a command to the right
// server: the slot of a key, the map of slots to masters as the servers
// describe it, and the redirections a server answers with when a slot is
// elsewhere or on its way there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace velocrin::relay {

inline constexpr std::uint16_t kSlots = 16384;

// The slot of `key`: only the part inside the first non-empty {...} counts,
// so keys sharing such a tag share a slot.
std::uint16_t key_slot(std::string_view key);

// One master and the slots it serves, as "host:port".
struct SlotRange {
  std::uint16_t first, last;
  std::string master;
};

// The ranges of a CLUSTER SLOTS reply; nullopt when the reply is not one.
std::optional<std::vector<SlotRange>> parse_cluster_slots(const redisReply* r);

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask;
  std::uint16_t slot;
  std::string to;
};
std::optional<Redirect> parse_redirect(std::string_view error);

}  // namespace velocrin::relay
