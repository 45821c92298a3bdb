// What the document tells the shell when a message arrives: the text
// {"nick": "...", "chat": "..."} (the sender's nick and the chat id, never
// any message text), read and checked before it reaches the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velocrin {

struct NewMessageNotice {
  std::string nick;
  std::string chat;
};

// The fixed body of every notification: which message it was stays private.
inline constexpr char kNewMessageBody[] = "Nieuw bericht";

// A chat id as the document makes them: 16 lower-case hex digits.
bool is_chat_id(std::string_view text);

// Why the text is refused, or nothing with `out` filled in. The nick is
// shown as a title, so it is plain text of 1 to 64 characters without
// control characters.
std::optional<std::string> read_new_message_notice(std::string_view json, NewMessageNotice& out);

}  // namespace velocrin
