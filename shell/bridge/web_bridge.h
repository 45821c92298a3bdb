// The bridge as installed into the main window's web view: the isolated-world
// message handler, the two document-start scripts and the per-launch nonce.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"
#include "bridge/shell_messages.h"

namespace velocrin {

class StorageKeyProvider;

// Whether the table names each of `kinds` exactly once; with as many
// entries as kinds, it then names exactly those. `kind_of` reads an entry's.
template <class Table, class Kinds, class KindOf>
constexpr bool names_each_kind_once(const Table& table, const Kinds& kinds, KindOf kind_of) {
  return std::all_of(std::begin(kinds), std::end(kinds), [&](std::string_view kind) {
    return std::count_if(std::begin(table), std::end(table), [&](const auto& e) { return kind_of(e) == kind; }) == 1;
  });
}

// A kind of message from the shell to the document: one of those
// client/shell.ts names "to document", checked when compiled.
class DocumentKind {
 public:
  consteval DocumentKind(const char* kind) : kind_(kind) {
    if (std::find(std::begin(kToDocumentKinds), std::end(kToDocumentKinds), kind) == std::end(kToDocumentKinds))
      throw "client/shell.ts names no such message to the document";
  }
  constexpr const char* c_str() const { return kind_; }

 private:
  const char* kind_;
};

// Where a download the document started went, as JSON text:
// {"url","name","folder"} or {"url","error"}.
inline constexpr DocumentKind kSavedMessage{"saved"};
// The window's close button (no text): a document that takes it asks the
// user and answers with "close".
inline constexpr DocumentKind kCloseRequestMessage{"close-request"};
// A click on a chat's notification: the chat id.
inline constexpr DocumentKind kOpenChatMessage{"open-chat"};

// Everything the shell says to the document, each kind client/shell.ts
// names "to document" once.
inline constexpr DocumentKind kToDocument[std::size(kToDocumentKinds)] = {
    kSavedMessage, kCloseRequestMessage, kOpenChatMessage};
static_assert(names_each_kind_once(kToDocument, kToDocumentKinds, [](DocumentKind k) { return std::string_view(k.c_str()); }),
              "kToDocument must name each kind client/shell.ts sends to the document, once");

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

  // One message from the isolated world: a command, or one of the kinds
  // client/shell.ts sends; answers `reply` exactly once.
  void handle(std::string_view message, JSCContext* js, WebKitScriptMessageReply* reply);

  // The one way the shell speaks to the document in `view`: a message of
  // `kind` (one of the kinds below) with its text, through the isolated
  // world. `taken` hears whether a listener of the document took it; false
  // as well when the document cannot answer (not loaded, its process gone).
  void post(WebKitWebView* view, DocumentKind kind, const std::string& text, std::function<void(bool)> taken = {});

 private:
  // A message of one kind; `text` is null when it came without one.
  using Handler = void (WebBridge::*)(const std::string* text, JSCContext* js, WebKitScriptMessageReply* reply);
  struct Message {
    std::string_view kind;
    Handler handle;
  };
  // Every kind the document sends, each with its handler.
  static const Message kMessages[std::size(kToShellKinds)];

  void storage_key(const std::string* text, JSCContext* js, WebKitScriptMessageReply* reply);
  void notify(const std::string* text, JSCContext* js, WebKitScriptMessageReply* reply);
  void close(const std::string* text, JSCContext* js, WebKitScriptMessageReply* reply);
  void clipboard_image(const std::string* text, JSCContext* js, WebKitScriptMessageReply* reply);

  const Dispatcher& dispatcher_;
  StorageKeyProvider& keys_;
  NoticeHandler notice_;
  CloseHandler close_;
  std::string nonce_;
};

}  // namespace velocrin
