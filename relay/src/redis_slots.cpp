/*
 * Turns keys, map replies and redirect errors into slots and server names. The parsers check what
 * they read before narrowing it and give nullopt for the whole input when a part does not fit, so
 * callers can index a table of kSlots entries with the result.
 */
#include "redis_slots.h"

#include <charconv>

#include <hiredis/hiredis.h>

namespace velocrin::relay {

namespace {

// CRC-16/XMODEM, the checksum the servers map keys with.
std::uint16_t crc16(std::string_view s) {
  std::uint16_t crc = 0;
  for (unsigned char c : s) {
    crc = static_cast<std::uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops early, an empty one yields nothing, and a value
  // beyond 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::uint16_t key_slot(std::string_view key) {
  // "{user1}.a" hashes just "user1". Only the first opening brace is looked at, so "{}{a}" and
  // "a{b" are hashed whole.
  if (auto open = key.find('{'); open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // For "123456789" the checksum is 0x31C3, or 12739, which is below 16384 and so is the slot
  // itself.
  return crc16(key) % kSlots;
}

std::optional<std::vector<SlotRange>> parse_cluster_slots(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_ARRAY) return std::nullopt;
  std::vector<SlotRange> out;
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    // First slot, last slot, master; elements after the third are not read.
    if (e->type != REDIS_REPLY_ARRAY || e->elements < 3) return std::nullopt;
    const redisReply* master = e->element[2];
    if (e->element[0]->type != REDIS_REPLY_INTEGER || e->element[1]->type != REDIS_REPLY_INTEGER ||
        master->type != REDIS_REPLY_ARRAY || master->elements < 2 || master->element[0]->type != REDIS_REPLY_STRING ||
        master->element[1]->type != REDIS_REPLY_INTEGER)
      return std::nullopt;
    const long long first = e->element[0]->integer, last = e->element[1]->integer, port = master->element[1]->integer;
    if (first < 0 || last < first || last >= kSlots || port <= 0 || port > 65535) return std::nullopt;
    out.push_back({static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last),
                   std::string(master->element[0]->str, master->element[0]->len) + ":" + std::to_string(port)});
  }
  return out;
}

std::optional<Redirect> parse_redirect(std::string_view error) {
  Redirect out{};
  if (error.starts_with("MOVED "))
    error.remove_prefix(6);
  else if (error.starts_with("ASK "))
    out.ask = true, error.remove_prefix(4);
  else
    return std::nullopt;
  auto space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto slot = number(error.substr(0, space));
  std::string_view to = error.substr(space + 1);
  auto colon = to.rfind(':');
  // A redirect without a host, such as "MOVED 3999 :6381", has its colon at 0 and is turned down.
  if (!slot || *slot >= kSlots || colon == std::string_view::npos || colon == 0 || !number(to.substr(colon + 1)))
    return std::nullopt;
  out.slot = static_cast<std::uint16_t>(*slot);
  out.to = std::string(to);
  return out;
}

}  // namespace velocrin::relay
