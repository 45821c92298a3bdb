/*
 * Turns one text frame into a join record, a packet record or a reason to drop it, and derives a
 * room's ledger tag. The frame is scanned once; members are then looked up by key, and each value
 * passes its own check before it enters a record. Strings are decoded into copies, but a packet's
 * payload stays a view, so the frame must outlive the record.
 */
#include "protocol.h"

#include <openssl/sha.h>

#include <optional>

#include "json_scan.h"

namespace velocrin::relay {
namespace {

// Keys keep their quotes, hence the + 2 and the offset of 1. The flag is set but never cleared, so
// one flag can serve several lookups.
const JsonMember* find(const JsonObject& obj, std::string_view key, bool& duplicate) {
  const JsonMember* hit = nullptr;
  for (const auto& m : obj.members) {
    // Keys the relay reads are plain ASCII; a key written with escapes is not
    // one of them, which is safe: it is simply ignored.
    if (m.key.size() == key.size() + 2 && m.key.substr(1, key.size()) == key) {
      if (hit) duplicate = true;
      hit = &m;
    }
  }
  return hit;
}

std::optional<std::string> short_string(const JsonMember* m, std::size_t max_bytes) {
  // An escape spends at most six characters per decoded byte, so with a limit of 16, raw text over
  // 98 characters is refused before any decoding.
  if (!m || m->kind != JsonKind::string || m->value.size() > 6 * max_bytes + 2) return std::nullopt;
  auto s = decode_string(m->value);
  if (!s || s->size() > max_bytes) return std::nullopt;
  return s;
}

// Integer text only: "1e3" and "1.0" are never what a client writes.
std::optional<std::uint64_t> safe_uint(const JsonMember* m) {
  if (!m || m->kind != JsonKind::number) return std::nullopt;
  std::string_view t = m->value;
  // kMaxSeq, 9007199254740991, has 16 digits, and no 16-digit number overflows 64 bits, so the
  // range check can wait until after the loop.
  if (t.empty() || t.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > kMaxSeq) return std::nullopt;
  return v;
}

}  // namespace

ClientRecord parse_record(std::string_view frame) {
  static const std::vector<std::string_view> kFields = {"type", "chatHash", "nick", "seq", "payload"};
  std::string why;
  auto obj = scan_object(frame, why, kFields);
  if (!obj) return BadRecord{why};

  bool dup = false;
  const JsonMember* type = find(*obj, "type", dup);
  const JsonMember* room = find(*obj, "chatHash", dup);
  if (dup) return BadRecord{"duplicate field"};
  auto t = short_string(type, 16);
  if (!t) return BadRecord{"missing or invalid type"};
  auto r = short_string(room, kMaxRoomIdBytes);
  if (!r || r->empty()) return BadRecord{"missing or invalid chatHash"};

  if (*t == "join") {
    const JsonMember* nick = find(*obj, "nick", dup);
    if (dup) return BadRecord{"duplicate field"};
    auto n = short_string(nick, kMaxNickBytes);
    // An empty nick passes, unlike an empty room id.
    if (!n) return BadRecord{"missing or invalid nick"};
    return JoinRecord{std::move(*r), std::move(*n)};
  }
  if (*t == "packet") {
    const JsonMember* seq = find(*obj, "seq", dup);
    const JsonMember* payload = find(*obj, "payload", dup);
    if (dup) return BadRecord{"duplicate field"};
    auto s = safe_uint(seq);
    if (!s) return BadRecord{"missing or invalid seq"};
    if (!payload || payload->kind != JsonKind::object) return BadRecord{"missing or invalid payload"};
    return PacketRecord{std::move(*r), *s, payload->value, payload->members == 0};
  }
  return BadRecord{"unknown type"};
}

std::string ledger_tag(std::string_view room) {
  std::string text(kLedgerLabel);
  text.append(room);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  // Each byte gives two digits, so 12 characters take the first six bytes. The length must stay
  // even and at most 64, or the loop overshoots it or reads past the digest.
  for (std::size_t i = 0; tag.size() < kLedgerTagChars; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0xF];
  }
  return tag;
}

}  // namespace velocrin::relay
