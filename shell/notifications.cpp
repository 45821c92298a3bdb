// New messages and connection requests while the main window is not
// focused: the window asks for attention and the desktop shows "Nieuw
// bericht" or "Verbindingsverzoek" under the sender's nick, through the
// application's GNotification, at most once a second per chat (a flood of
// messages is one notice). A click on a message's notice brings the window
// to the front and tells the document which chat to open; on a request's,
// it brings the window to the front, where the request's card is.
#include <string>

#include "bridge/notice.h"
#include "shell.h"

namespace velocrin {
namespace {

constexpr char kOpenChat[] = "open-chat";
constexpr char kShowWindow[] = "show-window";
constexpr char kRequestNotice[] = "request";
constexpr gint64 kNoticeGapUs = G_USEC_PER_SEC;

void on_open_chat(GSimpleAction*, GVariant* target, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // The target may come back over the session bus from anyone on it.
  const char* chat = g_variant_get_string(target, nullptr);
  if (!is_chat_id(chat) || !shell.main_window) return;
  gtk_window_present(GTK_WINDOW(shell.main_window));
  if (!showing_main_document(shell)) return;
  shell.bridge.post(shell.main_view, kOpenChatMessage, chat);
}

void on_show_window(GSimpleAction*, GVariant*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.main_window) gtk_window_present(GTK_WINDOW(shell.main_window));
}

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!gtk_window_is_active(window)) return;
  gtk_window_set_urgency_hint(window, FALSE);
  for (const std::string& id : shell.notices) g_application_withdraw_notification(G_APPLICATION(shell.app), id.c_str());
  shell.notices.clear();
}

}  // namespace

void install_notifications(Shell& shell) {
  // A click on a chat's notice opens the chat; on a request's, the window.
  static const GActionEntry actions[] = {
      {kOpenChat, on_open_chat, "s", nullptr, nullptr, {}},
      {kShowWindow, on_show_window, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(shell.app), actions, G_N_ELEMENTS(actions), &shell);
  g_signal_connect(shell.main_window, "notify::is-active", G_CALLBACK(on_active_changed), &shell);
}

Outcome notify_new_message(Shell& shell, std::string_view json) {
  NewMessageNotice notice;
  if (auto why = read_new_message_notice(json, notice)) return Outcome::error(*why);
  if (!showing_main_document(shell)) return Outcome::error("notify: only the application document may notify");
  GtkWindow* window = GTK_WINDOW(shell.main_window);
  if (gtk_window_is_active(window)) return Outcome::result(false);

  gtk_window_set_urgency_hint(window, TRUE);
  // One per chat: a newer message replaces the older notice.
  const std::string id = notice.request ? kRequestNotice : "chat-" + notice.chat;
  const gint64 now = g_get_monotonic_time();
  auto last = shell.notice_times.find(id);
  if (last != shell.notice_times.end() && now - last->second < kNoticeGapUs) return Outcome::result(true);
  shell.notice_times[id] = now;

  GNotification* n = g_notification_new(notice_title(notice.nick).c_str());
  g_notification_set_body(n, notice.request ? kRequestBody : kNewMessageBody);
  if (notice.request)
    g_notification_set_default_action(n, (std::string("app.") + kShowWindow).c_str());
  else
    g_notification_set_default_action_and_target(n, (std::string("app.") + kOpenChat).c_str(), "s",
                                                 notice.chat.c_str());
  g_application_send_notification(G_APPLICATION(shell.app), id.c_str(), n);
  g_object_unref(n);
  shell.notices.insert(id);
  return Outcome::result(true);
}

}  // namespace velocrin
