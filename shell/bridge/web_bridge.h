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

  // Hands the document in `view` the report of a download it started, as
  // text, through the isolated world.
  void report_download(WebKitWebView* view, const std::string& json);

  // Asks the document in `view` whether it takes over a close of its
  // window; `answer` hears true when it does (it then calls close() or not),
  // false when the window should close now.
  void request_close(WebKitWebView* view, std::function<void(bool)> answer);

 private:
  const Dispatcher& dispatcher_;
  StorageKeyProvider& keys_;
  NoticeHandler notice_;
  CloseHandler close_;
  std::string nonce_;
};

}  // namespace velocrin
