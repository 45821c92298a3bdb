// The relay's JSON scanner against nlohmann's parser: both must agree on what
// is a JSON object, every recorded member must be the exact text of its
// value, and the string helpers must round-trip what they are given.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "json_scan.h"

using namespace velocrin::relay;
using nlohmann::json;

namespace {

// The scanner counts the top object as depth 1 and refuses any value deeper
// than kMaxJsonDepth, scalars included.
int depth_of(const json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& child : j) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

JsonKind kind_of(const json& j) {
  switch (j.type()) {
    case json::value_t::object: return JsonKind::object;
    case json::value_t::array: return JsonKind::array;
    case json::value_t::string: return JsonKind::string;
    case json::value_t::boolean: return JsonKind::boolean;
    case json::value_t::null: return JsonKind::null;
    default: return JsonKind::number;
  }
}

// A scanned string token decodes, and writing the decoded text back gives a
// token that decodes to the same text.
void check_string_token(std::string_view raw) {
  auto decoded = decode_string(raw);
  if (!decoded) {
    // Only a lone surrogate escape is refused in a token the grammar took.
    FUZZ_CHECK(raw.find("\\u") != std::string_view::npos);
    return;
  }
  std::string again;
  append_json_string(again, *decoded);
  auto back = decode_string(again);
  FUZZ_CHECK(back && *back == *decoded);
  std::string wrapped = "{" + again + ":0}";
  std::string error;
  FUZZ_CHECK(scan_object(wrapped, error).has_value());
}

void check_prefix(std::string_view s) {
  for (std::size_t n : {0u, 1u, 12u}) {
    std::string_view p = utf8_prefix(s, n);
    FUZZ_CHECK(s.substr(0, p.size()) == p);
    std::size_t points = 0;
    for (unsigned char c : p) points += (c & 0xC0) != 0x80;
    FUZZ_CHECK(points <= n);
    // Shorter only when the text runs out, and never cut inside a sequence.
    FUZZ_CHECK(points == n || p.size() == s.size());
    FUZZ_CHECK(p.size() == s.size() || (static_cast<unsigned char>(s[p.size()]) & 0xC0) != 0x80);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_prefix(text);

  std::string error;
  auto obj = scan_object(text, error);
  FUZZ_CHECK(obj.has_value() == error.empty());

  // nlohmann stops reading at a NUL byte, so it is no reference there; nor
  // where it refuses a number past double, which is valid grammar.
  json parsed;
  bool reference_ok = false;
  bool comparable = text.find('\0') == std::string_view::npos;
  std::string reference_error;
  if (comparable) {
    try {
      parsed = json::parse(text);
      reference_ok = true;
    } catch (const json::out_of_range&) {
      comparable = false;
    } catch (const json::parse_error& e) {
      reference_error = e.what();
    }
  }

  if (reference_ok && parsed.is_object() && depth_of(parsed) <= kMaxJsonDepth) FUZZ_CHECK(obj.has_value());
  if (!obj) return 0;

  // nlohmann also checks UTF-8 and refuses lone surrogate escapes, which the
  // scanner leaves to the receiving client (WebSocket text is UTF-8 already).
  if (comparable && text.find("\\u") == std::string_view::npos)
    FUZZ_CHECK((reference_ok && parsed.is_object()) || reference_error.find("UTF-8") != std::string::npos);

  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const JsonMember& m : obj->members) {
    FUZZ_CHECK(m.key.data() >= begin && m.key.data() + m.key.size() <= end);
    FUZZ_CHECK(m.value.data() >= begin && m.value.data() + m.value.size() <= end);
    FUZZ_CHECK(m.key.size() >= 2 && m.key.front() == '"' && m.key.back() == '"');
    check_string_token(m.key);
    if (m.kind == JsonKind::string) check_string_token(m.value);
    // Each member's value is a JSON text of its own, of the kind recorded.
    if (reference_ok) {
      json v = json::parse(m.value);
      FUZZ_CHECK(kind_of(v) == m.kind);
      if (m.kind == JsonKind::object) FUZZ_CHECK(v.size() <= m.members);
    }
  }
  if (reference_ok && parsed.is_object()) FUZZ_CHECK(parsed.size() <= obj->members.size());
  return 0;
}
