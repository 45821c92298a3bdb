// A node's channel message as Redis could hand it: the reader takes exactly
// the messages that are a run of "<length>:<bytes>" fields and gives back
// those fields; records are whole or the rest of the message is left; the
// frames built from them are JSON with the record's values whenever those
// values are what Redis stores (an object payload, decimal seq, UTF-8 nick).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_records.h"
#include "check.h"
#include "replies.h"

using namespace velocrin::relay;
using nlohmann::json;

namespace {

bool decimal(std::string_view s) {
  if (s.empty() || s.size() > 15 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool utf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

json parsed(const Frame& f) { return json::parse(f.str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  if (!channel::split(text, fields)) return 0;
  // Each field is in the text, in order, right after its own length in
  // decimal digits and a colon; the last ends where the text ends.
  const char* at = text.data();
  for (auto f : fields) {
    FUZZ_CHECK(f.data() > at && f.data()[-1] == ':');
    const std::string_view digits(at, static_cast<std::size_t>(f.data() - 1 - at));
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
    FUZZ_CHECK(std::stoull("0" + std::string(digits)) == f.size() || digits.size() > 18);
    at = f.data() + f.size();
  }
  FUZZ_CHECK(at == text.data() + text.size());

  const auto tail = replies::online_tail(7);
  channel::for_each_record(fields, [&](std::span<const std::string_view> r) {
    FUZZ_CHECK(r.size() == channel::kRecordFields);
    FramePtr frame = channel::frame_of(r, "\"room\"", tail);
    if (r[0] != "P" && r[0] != "J" && r[0] != "L") {
      FUZZ_CHECK(!frame);
      return;
    }
    FUZZ_CHECK(frame);
    if (r[0] == "J" || (r[0] == "L" && utf8(r[7]))) {
      const json j = parsed(*frame);
      FUZZ_CHECK(j["type"] == (r[0] == "J" ? "peer_joined" : "peer_left"));
      FUZZ_CHECK(j["chatHash"] == "room" && j["online"] == 7 && j["peers"].is_number_unsigned());
      if (r[0] == "L") FUZZ_CHECK(j["nick"] == std::string(r[7]));
      return;
    }
    if (r[0] == "P" && decimal(r[channel::kSeq])) {
      // The JSON library takes a NUL for the end of its input.
      if (r[7].find('\0') != std::string_view::npos) return;
      const json payload = json::parse(r[7], nullptr, false);
      if (payload.is_discarded() || !payload.is_object()) return;
      const json j = parsed(*frame);
      FUZZ_CHECK(j["type"] == "packet" && j["chatHash"] == "room" && j["online"] == 7);
      FUZZ_CHECK(j["seq"] == std::stoull(std::string(r[channel::kSeq])));
      FUZZ_CHECK(j["payload"] == payload);
    }
  });
  return 0;
}
