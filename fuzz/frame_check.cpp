/*
 * Checks what the hub hands out and what it says it holds, for the fuzz loops that drive it. A
 * loop passes each text through Senders::keep before the hub gets it, and CheckingPeer::deliver
 * later traces a packet back to its sender through that record. Other frames are compared with the
 * hub's state at the moment of delivery, so the hub must update its rooms and online count before
 * it sends. check_store compares the totals, stats and ledger with each other.
 */
#include "frame_check.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "check.h"
#include "crypto_commands/utf8.h"
#include "json_scan.h"

namespace velocrin::fuzz {

using nlohmann::json;

std::shared_ptr<const std::string> Senders::keep(std::string text, const relay::Peer& sender) {
  auto frame = std::make_shared<const std::string>(std::move(text));
  // The key is the string's address, not its text, so two equal texts from different peers stay
  // apart.
  by_frame_[frame.get()] = sender.state.id;
  frames_.push_back(frame);
  return frame;
}

std::uint64_t Senders::sender_of(const std::string* frame) const {
  auto it = by_frame_.find(frame);
  return it == by_frame_.end() ? 0 : it->second;
}

const relay::Room* CheckingPeer::room_named(std::string_view room) const {
  for (const relay::Room* r : state.rooms)
    if (r->id == room) return r;
  return nullptr;
}

void CheckingPeer::deliver(const relay::FramePtr& frame) {
  ++received_;
  FUZZ_CHECK(state.connected);
  const std::string text = frame->str();
  FUZZ_CHECK(text.size() == frame->size());
  // A receiver's WebSocket drops the connection on text that is not UTF-8.
  FUZZ_CHECK(valid_utf8(text));

  // A packet is relayed as it came, and a client may write a lone surrogate
  // escape that nlohmann refuses; such a frame must still be grammatical.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    std::string error;
    FUZZ_CHECK(text.find("\\u") != std::string::npos && relay::scan_object(text, error));
    return;
  }
  FUZZ_CHECK(j.is_object() && j.contains("type") && j["type"].is_string());
  // A missing count reads as 0, so it passes only while the hub has nobody online.
  FUZZ_CHECK(j.value("online", std::uint64_t{0}) == hub_.online());
  const std::string type = j["type"];
  if (type == "error") {
    // On a non-const json, a missing key reads as null, so its absence fails the check.
    FUZZ_CHECK(j["error"].is_string());
    return;
  }
  FUZZ_CHECK(type == "joined" || type == "peer_joined" || type == "peer_left" || type == "packet");
  FUZZ_CHECK(j["chatHash"].is_string());
  const relay::Room* room = room_named(j["chatHash"].get<std::string>());
  FUZZ_CHECK(room && room->members.count(this));
  if (type != "packet") {
    FUZZ_CHECK(j["peers"] == room->members.size());
    return;
  }
  FUZZ_CHECK(j["payload"].is_object() && j["seq"].is_number_unsigned());
  // The owner must be the very string given to keep(); a copy with equal text would look up as 0
  // and fail below.
  FUZZ_CHECK(frame->owner());
  const std::uint64_t sender = senders_.sender_of(frame->owner().get());
  FUZZ_CHECK(sender != 0 && sender != state.id);
}

void check_store(relay::Hub& hub, const relay::Limits& limits, std::int64_t now_ms) {
  FUZZ_CHECK(hub.stored_packets() <= limits.total_packets);
  FUZZ_CHECK(hub.stored_bytes() <= limits.total_bytes);

  json stats = json::parse(hub.stats_json());
  FUZZ_CHECK(stats["online"] == hub.online() && stats["stored"] == hub.stored_packets());
  FUZZ_CHECK(stats["stored_bytes"] == hub.stored_bytes() && stats["chats"] == hub.chats());

  json ledger = json::parse(hub.ledger_json());
  FUZZ_CHECK(ledger["entries"].is_array() && ledger["entries"].size() == hub.stored_packets());
  std::uint64_t bytes = 0;
  // With now_ms 5000 and retention_ms 1000, an entry stamped 4001 passes and one stamped 4000
  // fails.
  for (const json& e : ledger["entries"]) {
    FUZZ_CHECK(e["chatHash"].is_string());
    // Nothing older than the retention time is still held.
    FUZZ_CHECK(e["timestamp"].get<std::int64_t>() > now_ms - limits.retention_ms);
    bytes += e["bytes"].get<std::uint64_t>();
  }
  FUZZ_CHECK(bytes <= hub.stored_bytes());
}

namespace {
std::optional<std::string> utf8_failure(std::string_view text) {
  return utf8::validate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
}  // namespace

bool valid_utf8(std::string_view text) { return !utf8_failure(text); }

bool utf8_but_for_its_end(std::string_view text) {
  const auto failure = utf8_failure(text);
  // This matches the start of the validator's message, so rewording it there changes the result
  // here.
  return !failure || failure->rfind("incomplete", 0) == 0;
}

}  // namespace velocrin::fuzz
