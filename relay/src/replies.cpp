/*
 * Builds the JSON the relay sends, mostly by joining text instead of going through a JSON library.
 * Room ids arrive as finished JSON tokens, and a tail made beforehand supplies the last member and
 * the closing brace of each record. Short records become one string, while packets are passed to
 * the frame as pieces around the payload, together with the payload's owner.
 */
#include "replies.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "json_scan.h"

namespace velocrin::relay::replies {

namespace {

constexpr std::string_view kPacketOpen = R"({"type":"packet","chatHash":)";
constexpr std::string_view kSeq = R"(,"seq":)";
constexpr std::string_view kPayload = R"(,"payload":)";

// `tail` must start with a comma and close the object: room "ab" with 3 peers and 7 online ends in
// "chatHash":"ab","peers":3,"online":7}.
FramePtr with_peers(std::string_view open, std::string_view room, std::uint64_t peers, std::string_view tail) {
  std::string text(open);
  text.append(room).append(R"(,"peers":)").append(std::to_string(peers)).append(tail);
  return small(std::move(text));
}

}  // namespace

// The opening takes 10 bytes, a 64-bit count at most 20 and the brace 1, so 31 of the 40 bytes
// suffice and the conversion cannot run out of room. The view it converts to points into this
// object, which must outlive it.
OnlineTail::OnlineTail(std::size_t online) {
  constexpr std::string_view open = R"(,"online":)";
  char* at = std::copy(open.begin(), open.end(), text_.data());
  at = std::to_chars(at, text_.data() + text_.size() - 1, online).ptr;
  *at++ = '}';
  size_ = static_cast<std::size_t>(at - text_.data());
}

FramePtr small(std::string text) { return std::make_shared<const Frame>(std::move(text)); }

FramePtr error(Verdict v, std::string_view tail) {
  std::string text = R"({"type":"error","error":")";
  text.append(verdict_code(v)).append("\"").append(tail);
  return small(std::move(text));
}

FramePtr joined(std::string_view room, std::uint64_t peers, std::string_view tail) {
  return with_peers(R"({"type":"joined","chatHash":)", room, peers, tail);
}

FramePtr peer_joined(std::string_view room, std::uint64_t peers, std::string_view tail) {
  return with_peers(R"({"type":"peer_joined","chatHash":)", room, peers, tail);
}

FramePtr peer_left(std::string_view room, std::string_view nick, std::uint64_t peers, std::string_view tail) {
  std::string text = R"({"type":"peer_left","chatHash":)";
  text.append(room).append(R"(,"nick":)");
  // Unlike `room`, the nick is raw text and has to be quoted and escaped here.
  append_json_string(text, nick);
  text.append(R"(,"peers":)").append(std::to_string(peers)).append(tail);
  return small(std::move(text));
}

FramePtr packet(std::string_view room, std::string_view seq, Body owner, std::string_view payload,
                std::string_view tail) {
  return std::make_shared<const Frame>(Frame::Pieces{kPacketOpen, room, kSeq, seq, kPayload}, std::move(owner),
                                       payload, Frame::Pieces{tail});
}

// The payload must end exactly at its closing brace, since its last byte is cut off. {"a":1}
// becomes {"a":1,"replayed":true}, while {} becomes {"replayed":true}, where a comma would make
// the JSON invalid.
FramePtr replay(std::string_view room, std::string_view seq, Body owner, std::string_view payload, bool payload_empty,
                std::string_view tail) {
  const std::string_view replayed = payload_empty ? R"("replayed":true})" : R"(,"replayed":true})";
  // The payload without its closing brace.
  const std::string_view open = payload.substr(0, payload.empty() ? 0 : payload.size() - 1);
  return std::make_shared<const Frame>(Frame::Pieces{kPacketOpen, room, kSeq, seq, kPayload}, std::move(owner), open,
                                       Frame::Pieces{replayed, tail});
}

std::string stats_json(const Stats& s) {
  // The ordered type keeps the members in the order written here; the plain one would sort them by
  // name.
  nlohmann::ordered_json j = {
      {"ok", true},
      {"online", s.online},
      {"messages", s.messages},
      {"chats", s.chats},
      {"uptime_s", s.uptime_s},
      {"retention_s", s.retention_s},
      {"stored", s.stored},
      {"stored_bytes", s.stored_bytes},
      {"dropped", s.dropped},
      {"limited", s.limited},
  };
  return j.dump();
}

std::string ledger_json(const std::vector<LedgerRow>& rows) {
  std::string out = R"({"ok":true,"entries":[)";
  out.reserve(out.size() + rows.size() * 96);
  bool first = true;
  for (const LedgerRow& r : rows) {
    if (!first) out += ',';
    first = false;
    out += R"({"chatHash":")";
    // Copied by length and without escaping, so a tag may hold only characters that can stand in a
    // JSON string as they are.
    out.append(r.tag.data(), r.tag.size());
    out += "\xE2\x80\xA6\"";  // "…"
    out += R"(,"seq":)" + std::to_string(r.seq) + R"(,"bytes":)" + std::to_string(r.bytes) +
           R"(,"timestamp":)" + std::to_string(r.at_ms) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace velocrin::relay::replies
