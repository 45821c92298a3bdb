/*
 * Turns a channel message into frames for room members. The text is cut into fields, the fields
 * are grouped into records, and each record becomes a reply. Fields are views into the message, so
 * its text must outlive them.
 */
#include "channel_records.h"

#include <charconv>
#include <system_error>

#include "replies.h"

namespace velocrin::relay::channel {

bool split(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  while (!text.empty()) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + colon, n);
    // Digits must reach the colon, and n is compared with what remains, so no sum can overflow:
    // "5:abc" fails as 3 < 5.
    if (ec != std::errc() || p != text.data() + colon || text.size() - colon - 1 < n) return false;
    out.push_back(text.substr(colon + 1, n));
    text.remove_prefix(colon + 1 + n);
  }
  return true;
}

bool for_each_record(std::span<const std::string_view> f,
                     const std::function<void(std::span<const std::string_view>)>& record) {
  // The step looks at the field just handled: 1 past a heartbeat, 8 past a record.
  for (std::size_t i = 0; i < f.size(); i += f[i] == "H" ? 1 : kRecordFields) {
    if (f[i] == "H") continue;
    if (f.size() - i < kRecordFields) return false;
    record(f.subspan(i, kRecordFields));
  }
  return true;
}

namespace {

std::uint64_t integer_of(std::string_view s) {
  std::uint64_t v = 0;
  // An empty field leaves v at 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

FramePtr frame_of(std::span<const std::string_view> f, std::string_view room_json, std::string_view tail) {
  const std::string_view kind = f[kKind];
  if (kind == "P") {
    Body payload = make_body(f[kLast]);
    return replies::packet(room_json, f[kSeq], payload, *payload, tail);
  }
  if (kind == "J") return replies::peer_joined(room_json, integer_of(f[kPeers]), tail);
  if (kind == "L") return replies::peer_left(room_json, f[kLast], integer_of(f[kPeers]), tail);
  return nullptr;
}

}  // namespace velocrin::relay::channel
