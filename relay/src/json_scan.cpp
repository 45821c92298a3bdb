/*
 * Checks JSON text in one forward pass and converts single string tokens to and from UTF-8. Both
 * scan_object() forms build a Scanner, whose top() walks the object by recursive descent and
 * returns views into the caller's text, so that text must outlive the result. A string value found
 * this way stays raw until decode_string() is called on it. Scanning checks the form of escapes;
 * whether surrogates pair up is checked in decoding.
 */
#include "json_scan.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstring>

namespace velocrin::relay {
namespace {

// Each parsing method starts with i_ on the first character of its token and, on success, leaves
// it just past the last. On false the reason is in err_. i_ is never set back to the start, so one
// Scanner serves one top() call.
class Scanner {
 public:
  Scanner(std::string_view t, const std::vector<std::string_view>* keys) : t_(t), keys_(keys) {
    if (keys_) kept_.assign(keys_->size(), 0);
  }

  std::optional<JsonObject> top(std::string& error) {
    skip_ws();
    if (peek() != '{') return fail(error, "not a JSON object");
    JsonObject obj;
    // Room for each kept member once: a record's handful in one allocation.
    if (keys_) obj.members.reserve(keys_->size());
    std::size_t count = 0;
    if (!object(1, &obj, count)) return fail(error, err_);
    skip_ws();
    if (i_ != t_.size()) return fail(error, "trailing data after the object");
    return obj;
  }

 private:
  std::optional<JsonObject> fail(std::string& error, const char* why) {
    error = why;
    return std::nullopt;
  }
  bool bad(const char* why) {
    if (!err_) err_ = why;
    return false;
  }
  // The end of the text reads as NUL, which matches no token: a missing part falls into the
  // caller's error branch, and an optional one counts as absent.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  bool value(int depth, JsonKind& kind, std::size_t& members) {
    // The top object is depth 1 and its values are depth 2. Scalars count too: a container at
    // depth 64 may be empty, but a value inside it would be at 65 and is refused. The bound also
    // limits the recursion, and so the stack.
    if (depth > kMaxJsonDepth) return bad("nested too deeply");
    switch (peek()) {
      case '{':
        kind = JsonKind::object;
        return object(depth, nullptr, members);
      case '[':
        kind = JsonKind::array;
        return array(depth);
      case '"':
        kind = JsonKind::string;
        return string();
      case 't':
        kind = JsonKind::boolean;
        return literal("true");
      case 'f':
        kind = JsonKind::boolean;
        return literal("false");
      case 'n':
        kind = JsonKind::null;
        return literal("null");
      default:
        kind = JsonKind::number;
        return number();
    }
  }

  // Only the top level records its members; nested objects are just checked.
  bool object(int depth, JsonObject* out, std::size_t& count) {
    ++i_;  // '{'
    count = 0;
    skip_ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      // A comma leads back here, so a trailing one, as in {"a":1,}, fails for want of a key.
      if (peek() != '"') return bad("object key is not a string");
      std::size_t k0 = i_;
      if (!string()) return false;
      std::string_view key = t_.substr(k0, i_ - k0);
      skip_ws();
      if (peek() != ':') return bad("missing ':' in object");
      ++i_;
      skip_ws();
      std::size_t v0 = i_;
      JsonKind kind{};
      std::size_t inner = 0;
      if (!value(depth + 1, kind, inner)) return false;
      // out is tested first because wanted() counts: a nested key of the same name must not use up
      // the two places of the top-level one.
      if (out && wanted(key)) out->members.push_back({key, t_.substr(v0, i_ - v0), kind, inner});
      ++count;
      skip_ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return bad("expected ',' or '}' in object");
    }
  }

  bool array(int depth) {
    ++i_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      JsonKind kind{};
      std::size_t inner = 0;
      if (!value(depth + 1, kind, inner)) return false;
      skip_ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return bad("expected ',' or ']' in array");
    }
  }

  bool wanted(std::string_view raw_key) {
    if (!keys_) return true;
    for (std::size_t k = 0; k < keys_->size(); ++k) {
      const std::string_view name = (*keys_)[k];
      // The raw key carries its quotes, so the name room matches a raw key of 6 characters. The
      // counter lets 0 and 1 through: the first and second occurrence are kept, the third is not.
      if (raw_key.size() == name.size() + 2 && raw_key.substr(1, name.size()) == name) return kept_[k]++ < 2;
    }
    return false;
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    ++i_;  // opening quote
    const std::size_t n = t_.size();
    while (i_ < n) {
      // The hot loop of a file packet: long runs of hex digits.
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return bad("control character in string");
      if (c == '\\') {
        if (i_ + 1 >= n) break;
        char e = t_[i_ + 1];
        if (e == 'u') {
          // The whole escape is 6 bytes; with fewer left the string cannot be closed, and the
          // return after the loop reports it.
          if (i_ + 6 > n) break;
          for (std::size_t k = 2; k < 6; ++k)
            if (!is_hex(t_[i_ + k])) return bad("bad \\u escape");
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return bad("bad escape in string");
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return bad("unterminated string");
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return bad("invalid literal");
    i_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t s = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > s;
  }

  bool number() {
    if (peek() == '-') ++i_;
    // A leading 0 stands alone: of 01 only the 0 is consumed, and the caller refuses the 1 where
    // it expects a comma or a closing bracket.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return bad("invalid value");
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return bad("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return bad("invalid number");
    }
    return true;
  }

  std::string_view t_;
  const std::vector<std::string_view>* keys_;
  // Per key, how often it was kept; a record's keys are few, and a record
  // is scanned without allocating for them.
  boost::container::small_vector<unsigned, 8> kept_;
  std::size_t i_ = 0;
  const char* err_ = nullptr;
};

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Splits cp into 6-bit groups behind a lead byte that tells the length: 0x20AC becomes E2 82 AC.
// The caller has already ruled out lone surrogates, and a joined pair reaches at most 0x10FFFF, so
// four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<JsonObject> scan_object(std::string_view text, std::string& error) {
  return Scanner(text, nullptr).top(error);
}

std::optional<JsonObject> scan_object(std::string_view text, std::string& error,
                                      const std::vector<std::string_view>& keys) {
  return Scanner(text, &keys).top(error);
}

std::optional<std::string> decode_string(std::string_view raw) {
  // At least two characters, or a lone quote would pass as both ends.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view s = raw.substr(1, raw.size() - 2);
  // Most strings (room ids, nicks) have no escapes at all.
  if (!std::memchr(s.data(), '\\', s.size())) return std::string(s);
  std::string out;
  // Decoding never lengthens the text: a 6-byte escape gives at most 3 bytes, a 12-byte pair gives
  // 4.
  out.reserve(s.size());
  auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s[at + k];
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!ok) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(hex_val(c));
    }
    return v;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = hex4(i + 1);
        if (!hi) return std::nullopt;
        i += 4;
        std::uint32_t cp = *hi;
        // A low half met here has no high half before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u') return std::nullopt;
          auto lo = hex4(i + 3);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          // i is on the last digit of the first escape; 6 more puts it on the last digit of the
          // second, and the loop's own step moves past that.
          i += 6;
          // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of code point n + 1, so the continuation bytes of the last one
      // kept stay with it: of C3 A9 61, n = 1 keeps C3 A9.
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return s.substr(0, i);
}

}  // namespace velocrin::relay
