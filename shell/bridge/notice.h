// What the document tells the shell when a message or a connection request
// arrives: the text {"nick": "...", "chat": "..."} (the sender's nick and the
// chat id, never any message text), or {"nick": "...", "kind": "request"}
// for a request, read and checked before it reaches the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velocrin {

struct NewMessageNotice {
  std::string nick;
  std::string chat;      // empty for a request
  bool request = false;
};

// The fixed bodies of the notifications: which message it was stays private.
inline constexpr char kNewMessageBody[] = "Nieuw bericht";
inline constexpr char kRequestBody[] = "Verbindingsverzoek";

// A chat id as the document makes them: 16 lower-case hex digits.
bool is_chat_id(std::string_view text);

// Why the text is refused, or nothing with `out` filled in. The nick is
// shown as a title, so it is plain text of 1 to 64 characters without
// control characters.
std::optional<std::string> read_new_message_notice(std::string_view json, NewMessageNotice& out);

// The nick as the desktop's title: format characters (bidirectional
// overrides, zero-width marks) and line or paragraph separators dropped,
// other spaces made plain, and the characters some notification servers read
// as markup in a title replaced by look-alikes that none reads. "VELOCRIN"
// when nothing is left.
std::string notice_title(std::string_view nick);

}  // namespace velocrin
