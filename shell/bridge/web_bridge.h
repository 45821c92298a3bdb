// The bridge as installed into the main window's web view: the isolated-world
// message handler, the two document-start scripts and the per-launch nonce.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"

namespace velocrin {

class StorageKeyProvider;

// What the shell says to the document. Where a download the document
// started went, as JSON text: {"url","name","folder"} or {"url","error"}.
inline constexpr char kSavedMessage[] = "saved";
// The window's close button (no text): a document that takes it asks the
// user and answers with "close".
inline constexpr char kCloseRequestMessage[] = "close-request";
// A click on a chat's notification: the chat id.
inline constexpr char kOpenChatMessage[] = "open-chat";

class WebBridge {
 public:
  // What the shell does with a new-message notice from the document.
  using NoticeHandler = std::function<Outcome(std::string_view json)>;
  // What the shell does when the document says the window may close.
  using CloseHandler = std::function<void()>;

  WebBridge(const Dispatcher& dispatcher, StorageKeyProvider& keys, NoticeHandler notice, CloseHandler close);

  // Only the main window's content manager gets this; a view without it has
  // no bridge at all.
  bool install(WebKitUserContentManager* ucm);

  // One message from the isolated world; answers `reply` exactly once.
  void handle(std::string_view message, JSCContext* js, WebKitScriptMessageReply* reply);

  // The one way the shell speaks to the document in `view`: a message of
  // `kind` (one of the kinds below) with its text, through the isolated
  // world. `taken` hears whether a listener of the document took it; false
  // as well when the document cannot answer (not loaded, its process gone).
  void post(WebKitWebView* view, const char* kind, const std::string& text, std::function<void(bool)> taken = {});

 private:
  const Dispatcher& dispatcher_;
  StorageKeyProvider& keys_;
  NoticeHandler notice_;
  CloseHandler close_;
  std::string nonce_;
};

}  // namespace velocrin
