/*
 * JSON text about a new message or request is checked here, and a nick is turned into a title for
 * the desktop. read_new_message_notice accepts or refuses the text as a whole and leaves the nick
 * as it was sent. notice_title does the cleaning afterwards and relies on that check, since the
 * decoder both share expects valid UTF-8.
 */
#include "bridge/notice.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velocrin {
namespace {

constexpr std::size_t kChatIdDigits = 16;
constexpr std::size_t kMaxNickChars = 64;
constexpr char kNoTitle[] = "VELOCRIN";

struct Range {
  char32_t from, to;
};

// Unicode's format characters (Cf) and line and paragraph separators (Zl, Zp).
constexpr Range kInvisible[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};
// The other space separators (Zs).
constexpr Range kSpaces[] = {{0x00a0, 0x00a0}, {0x1680, 0x1680}, {0x2000, 0x200a}, {0x202f, 0x202f},
                             {0x205f, 0x205f}, {0x3000, 0x3000}};

template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  // Both ends of a range belong to it, so a single character is written with `from` equal to `to`.
  return std::any_of(std::begin(table), std::end(table), [c](Range r) { return c >= r.from && c <= r.to; });
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// One code point of valid UTF-8 at `i`, which moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and 0x7f >> n keeps its payload bits. For E2 80 B9, n is 3 and
  // the mask 0x0f leaves 2; two steps of six bits then give 0x80 and 0x2039.
  const std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  // With a sequence cut short `i` can land beyond the end, so callers must loop on `i < size()`.
  i += n;
  return c;
}

// Code points of valid UTF-8 (the JSON reader only makes valid UTF-8),
// none of them C0, DEL or C1 controls.
bool is_plain_title(std::string_view text) {
  // Counts code points, not bytes: 64 four-byte characters, 256 bytes in all, still fit.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars)
    if (is_control(next_code_point(text, i))) return false;
  return chars >= 1 && chars <= kMaxNickChars;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    // For 0xff06 the three bytes are EF, BC and 86.
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

bool is_chat_id(std::string_view text) {
  return text.size() == kChatIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> read_new_message_notice(std::string_view json, NewMessageNotice& out) {
  const nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  // Text that fails to parse yields a discarded value, which is not an object either, so both
  // cases end here.
  if (!v.is_object()) return "notify expects the JSON text of an object {\"nick\", \"chat\"}";
  const auto nick = v.find("nick"), chat = v.find("chat"), kind = v.find("kind");
  if (nick == v.end() || !nick->is_string() || !is_plain_title(nick->get_ref<const std::string&>()))
    return "notify: nick must be a text of 1 to 64 characters without control characters";
  if (kind != v.end()) {
    // A `kind` that is not a string compares unequal to "request" and is refused as well. `out` is
    // written only once all checks have passed.
    if (*kind != "request" || chat != v.end()) return "notify: kind must be \"request\", without a chat";
    out = {nick->get<std::string>(), "", true};
    return std::nullopt;
  }
  if (chat == v.end() || !chat->is_string() || !is_chat_id(chat->get_ref<const std::string&>()))
    return "notify: chat must be a chat id of 16 lower-case hex digits";
  out = {nick->get<std::string>(), chat->get<std::string>(), false};
  return std::nullopt;
}

// Takes the valid UTF-8 that read_new_message_notice let through.
std::string notice_title(std::string_view nick) {
  std::string out;
  for (std::size_t i = 0; i < nick.size();) {
    const char32_t c = next_code_point(nick, i);
    // These are dropped without leaving a space, so "a", U+200B, "b" becomes "ab".
    if (is_control(c) || in(kInvisible, c)) continue;
    if (in(kSpaces, c))
      out += ' ';
    else if (c == '<')
      append_utf8(out, 0x2039);  // ‹
    else if (c == '>')
      append_utf8(out, 0x203a);  // ›
    else if (c == '&')
      append_utf8(out, 0xff06);  // ＆
    else
      append_utf8(out, c);
  }
  // Other spaces are plain by now, so a no-break space at either end is trimmed too; inner runs
  // stay. A nick of just U+200B passes the notice check yet leaves nothing, and gets the fallback
  // title.
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return kNoTitle;
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace velocrin
