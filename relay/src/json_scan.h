// One-pass JSON validator that keeps the raw text of a top-level object's
// members. The relay forwards payloads as the bytes it received, so it never
// builds a tree of a 28 MB file packet: it checks the grammar and remembers
// where each member's value starts and ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velocrin::relay {

enum class JsonKind { object, array, string, number, boolean, null };

struct JsonMember {
  std::string_view key;    // raw key text, quotes included
  std::string_view value;  // raw value text, exactly as received
  JsonKind kind;
  std::size_t members = 0;  // for an object value: how many members it has
};

struct JsonObject {
  std::vector<JsonMember> members;
};

inline constexpr int kMaxJsonDepth = 64;

// Validates `text` as one JSON object (surrounding white space allowed). On
// failure returns nullopt and sets `error` to a short reason.
std::optional<JsonObject> scan_object(std::string_view text, std::string& error);

// The same, keeping only the members named in `keys` (plain ASCII names),
// each at most twice, which is enough to see a duplicate. Every other
// member is only checked, so an object of millions of members costs memory
// for a handful of them, not for every one.
std::optional<JsonObject> scan_object(std::string_view text, std::string& error,
                                      const std::vector<std::string_view>& keys);

// Decodes a raw JSON string token (quotes included) into UTF-8. Rejects lone
// surrogates, which UTF-8 cannot carry.
std::optional<std::string> decode_string(std::string_view raw);

// Appends `s` (valid UTF-8) as a JSON string token.
void append_json_string(std::string& out, std::string_view s);

// The first `n` code points of the UTF-8 text `s`.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

}  // namespace velocrin::relay
