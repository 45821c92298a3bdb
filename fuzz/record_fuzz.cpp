// The relay's record reader: whatever a client sends, the reader answers
// with one record, and an accepted one holds only what the relay may act on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "json_scan.h"
#include "protocol.h"

using namespace velocrin::relay;
using nlohmann::json;

namespace {

// What nlohmann reads in the same frame, when it reads it at all (it refuses
// lone surrogate escapes and invalid UTF-8, which the reader does not check).
// A frame with \u escapes is no reference: nlohmann also decodes escaped
// keys, which the reader leaves unread on purpose.
const json* reference(std::string_view frame, json& holder) {
  if (frame.find("\\u") != std::string_view::npos) return nullptr;
  try {
    holder = json::parse(frame);
    return holder.is_object() ? &holder : nullptr;
  } catch (const json::exception&) {
    return nullptr;
  }
}

// A key written twice may be read either way by a client, so the reader
// refuses it; nlohmann keeps the last, which is then no reference.
bool written_once(std::string_view frame, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const auto first = frame.find(quoted);
  return first == std::string_view::npos || frame.find(quoted, first + 1) == std::string_view::npos;
}

void check_room(const std::string& room, std::string_view frame) {
  FUZZ_CHECK(!room.empty() && room.size() <= kMaxRoomIdBytes);
  json holder;
  if (const json* ref = reference(frame, holder); ref && written_once(frame, "chatHash"))
    FUZZ_CHECK(ref->at("chatHash") == room);
}

void check_packet(const PacketRecord& p, std::string_view frame) {
  check_room(p.room, frame);
  FUZZ_CHECK(p.seq <= kMaxSeq);
  // The payload is forwarded as it came: a view of one whole object inside
  // the frame, and "{}" exactly when it has no members.
  FUZZ_CHECK(p.payload.data() >= frame.data() && p.payload.data() + p.payload.size() <= frame.data() + frame.size());
  FUZZ_CHECK(p.payload.size() >= 2 && p.payload.front() == '{' && p.payload.back() == '}');
  std::string error;
  auto inner = scan_object(p.payload, error);
  FUZZ_CHECK(inner.has_value());
  FUZZ_CHECK(p.payload_empty == inner->members.empty());
  json holder;
  if (const json* ref = reference(frame, holder); ref && written_once(frame, "seq"))
    FUZZ_CHECK(ref->at("seq").get<std::uint64_t>() == p.seq && ref->at("type") == "packet");
}

void check_join(const JoinRecord& j, std::string_view frame) {
  check_room(j.room, frame);
  FUZZ_CHECK(j.nick.size() <= kMaxNickBytes);
  json holder;
  if (const json* ref = reference(frame, holder); ref && written_once(frame, "nick"))
    FUZZ_CHECK(ref->at("nick") == j.nick && ref->at("type") == "join");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  ClientRecord rec = parse_record(frame);
  if (auto* p = std::get_if<PacketRecord>(&rec)) check_packet(*p, frame);
  else if (auto* j = std::get_if<JoinRecord>(&rec)) check_join(*j, frame);
  else FUZZ_CHECK(!std::get<BadRecord>(rec).reason.empty());
  return 0;
}
