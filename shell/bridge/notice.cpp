#include "bridge/notice.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velocrin {
namespace {

constexpr std::size_t kChatIdDigits = 16;
constexpr std::size_t kMaxNickChars = 64;

// Code points of valid UTF-8 (the JSON reader only makes valid UTF-8),
// none of them C0, DEL or C1 controls.
bool is_plain_title(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
    i += b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  }
  return chars >= 1 && chars <= kMaxNickChars;
}

}  // namespace

bool is_chat_id(std::string_view text) {
  return text.size() == kChatIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> read_new_message_notice(std::string_view json, NewMessageNotice& out) {
  const nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (!v.is_object()) return "notify expects the JSON text of an object {\"nick\", \"chat\"}";
  const auto nick = v.find("nick"), chat = v.find("chat");
  if (nick == v.end() || !nick->is_string() || !is_plain_title(nick->get_ref<const std::string&>()))
    return "notify: nick must be a text of 1 to 64 characters without control characters";
  if (chat == v.end() || !chat->is_string() || !is_chat_id(chat->get_ref<const std::string&>()))
    return "notify: chat must be a chat id of 16 lower-case hex digits";
  out = {nick->get<std::string>(), chat->get<std::string>()};
  return std::nullopt;
}

}  // namespace velocrin
