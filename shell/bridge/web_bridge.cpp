/*
 * Messages from the web view are received, checked and answered here, and messages from the shell
 * are posted back into it. install registers the handler and injects two scripts that carry the
 * same nonce. Each incoming message then goes through on_message to handle, which checks the nonce
 * before it reads the inner call and passes that to the dispatcher or to a handler from kMessages.
 * Some answers arrive later, and those paths hold references to the reply and its context until
 * they finish. Signal callbacks use the bridge's raw address, so it must outlive them.
 */
#include "bridge/web_bridge.h"

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_scripts.h"
#include "storage_key.h"

namespace velocrin {
namespace {

constexpr char kHandler[] = "velocrin";
constexpr char kWorld[] = "velocrin-bridge";
// Only our own main document; the feed and anything else on the scheme get
// no bridge even if they end up in this view.
const gchar* const kAllow[] = {"velocrin://app/index.html", "velocrin://app/index.html?*",
                               "velocrin://app/index.html#*", nullptr};

// Gives 32 hex digits from 16 random bytes, or an empty string when the kernel supplies none,
// which install treats as a failure.
std::string make_nonce() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string with_nonce(std::string_view script, const std::string& nonce) {
  std::string s(script);
  // 7 is the length of the marker. The loop ends because a hex nonce can never form a new marker.
  for (size_t at; (at = s.find("@NONCE@")) != std::string::npos;) s.replace(at, 7, nonce);
  return s;
}

// The page receives a JavaScript string holding JSON text, not a ready-made object.
void return_json(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& json) {
  JSCValue* v = jsc_value_new_string(js, json.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// A failure goes out as the plain error text, not as JSON, and rejects the promise on the page's
// side.
void answer(WebKitScriptMessageReply* reply, JSCContext* js, const Outcome& out) {
  if (out.ok())
    return_json(reply, js, result_json(out));
  else
    webkit_script_message_reply_return_error_message(reply, out.error_text().c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bridge message is not text");
    return TRUE;
  }
  // Calls carry keys as hex text. This copy is GLib's, so it is wiped here;
  // the shell's own heap is wiped on every free (wipe_on_free.cpp).
  gchar* text = jsc_value_to_string(value);
  // handle gets a view into this buffer, which is wiped right after, so nothing may keep the view
  // beyond the call.
  static_cast<WebBridge*>(self)->handle(text, jsc_value_get_context(value), reply);
  explicit_bzero(text, strlen(text));
  g_free(text);
  // TRUE tells WebKit that the message is handled, also when the answer follows later through a
  // kept reference.
  return TRUE;
}

}  // namespace

// The dispatcher and the key provider are held by reference and must outlive the bridge. The nonce
// is made once and stays the same for the object's life.
WebBridge::WebBridge(const Dispatcher& dispatcher, StorageKeyProvider& keys, NoticeHandler notice, CloseHandler close)
    : dispatcher_(dispatcher), keys_(keys), notice_(std::move(notice)), close_(std::move(close)), nonce_(make_nonce()) {}

bool WebBridge::install(WebKitUserContentManager* ucm) {
  // With an empty nonce, a message carrying an empty "n" would match in handle, so no handler is
  // registered at all.
  if (nonce_.empty()) return false;
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, kWorld)) return false;
  // The signal detail after "::" must equal kHandler, or the messages would not reach on_message.
  g_signal_connect(ucm, "script-message-with-reply-received::velocrin", G_CALLBACK(on_message), this);

  std::string isolated = with_nonce(kIsolatedWorldScript, nonce_);
  std::string main_world = with_nonce(kMainWorldScript, nonce_);
  WebKitUserScript* a =
      webkit_user_script_new_for_world(isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, kAllow, nullptr);
  // This script gets no world name and so runs in the page's own world, where the message handler
  // registered for kWorld is not visible.
  WebKitUserScript* b = webkit_user_script_new(main_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
  webkit_user_content_manager_add_script(ucm, a);
  webkit_user_content_manager_add_script(ucm, b);
  // The content manager holds its own references, so the local ones are released here.
  webkit_user_script_unref(a);
  webkit_user_script_unref(b);
  return true;
}

namespace {

// Picture types a page can read, in the order they are preferred when the
// clipboard offers several.
constexpr const char* kImageTypes[] = {"image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp"};
// As much as the connect screen reads from a picture file.
constexpr gint kMaxClipboardImage = 20 * 1024 * 1024;

// Carries one clipboard request through its asynchronous steps and owns one reference each to
// `reply` and `js`. Every path must end in exactly one call to finish, which answers, releases
// both and deletes the object.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string mime;
};

void finish(PendingReply* p, const std::string& json) {
  return_json(p->reply, p->js, json);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}

// The picture's bytes as the clipboard's owner gives them: nothing is
// decoded here, so a picture made to blow up when decoded costs the shell
// nothing.
void on_image_bytes(GtkClipboard*, GtkSelectionData* sel, gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  // A missing selection and a failed read (length -1) both fall through to the answer "null", as
  // does an empty picture.
  const gint len = sel ? gtk_selection_data_get_length(sel) : -1;
  nlohmann::json out = nullptr;
  // Exactly 20 MiB, 20971520 bytes, still passes and becomes 27962028 characters of base64.
  if (len > kMaxClipboardImage) {
    out = {{"mime", p->mime}, {"tooLarge", true}};
  } else if (len > 0) {
    gchar* b64 = g_base64_encode(gtk_selection_data_get_data(sel), static_cast<gsize>(len));
    out = {{"mime", p->mime}, {"data", b64}};
    g_free(b64);
  }
  finish(p, out.dump());
}

void on_image_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  // The types form the outer loop, so their order decides and not the clipboard's: with JPEG
  // offered before PNG, PNG is taken. When no targets could be read `n` is not positive, and the
  // answer is "null".
  for (const char* type : kImageTypes) {
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      const bool match = g_strcmp0(name, type) == 0;
      g_free(name);
      if (!match) continue;
      p->mime = type;
      // From here on_image_bytes is responsible for `p`, hence the return without finish.
      gtk_clipboard_request_contents(clipboard, atoms[i], on_image_bytes, p);
      return;
    }
  }
  finish(p, "null");
}

}  // namespace

void WebBridge::post(WebKitWebView* view, DocumentKind kind, const std::string& text, std::function<void(bool)> taken) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The dictionary entries become the parameters `kind` and `text` of the function body run below,
  // so the text is passed as data and needs no quoting. GVariant strings must be valid UTF-8.
  g_variant_dict_insert(&args, "kind", "s", kind.c_str());
  g_variant_dict_insert(&args, "text", "s", text.c_str());
  GAsyncReadyCallback done = nullptr;
  std::function<void(bool)>* held = nullptr;
  if (taken) {
    // The C callback carries a single pointer, so the function moves to the heap; the unique_ptr
    // in the callback frees it after its one call.
    held = new std::function<void(bool)>(std::move(taken));
    done = +[](GObject* source, GAsyncResult* result, gpointer data) {
      std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
      JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
      // Only a real boolean true counts as taken. A script error gives a null value and thus
      // false.
      const bool yes = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
      if (v) g_object_unref(v);
      (*answer)(yes);
    };
  }
  // Runs in the isolated world, so velocrinPost has to be defined there.
  webkit_web_view_call_async_javascript_function(view, "return velocrinPost(kind, text);", -1,
                                                 g_variant_dict_end(&args), kWorld, nullptr, nullptr, done, held);
}

constexpr WebBridge::Message WebBridge::kMessages[] = {
    {"key", &WebBridge::storage_key},
    {"notify", &WebBridge::notify},
    {"close", &WebBridge::close},
    {"clipboard-image", &WebBridge::clipboard_image},
};

void WebBridge::handle(std::string_view message, JSCContext* js, WebKitScriptMessageReply* reply) {
  using nlohmann::json;
  json outer = json::parse(message, nullptr, false);
  // The outer text has the form {"n": nonce, "m": text}, where the text is JSON once more. A nonce
  // of another type compares unequal, and the inner text is not parsed until the nonce matches.
  if (!outer.is_object() || !outer.contains("n") || outer["n"] != nonce_ || !outer.contains("m") ||
      !outer["m"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "bridge message refused");
    return;
  }
  json call = json::parse(outer["m"].get<std::string>(), nullptr, false);
  // Anything malformed leaves `kind` empty. No table entry has an empty kind, so such a message
  // reaches the refusal at the end.
  std::string kind = call.is_object() && call.contains("k") && call["k"].is_string() ? call["k"].get<std::string>() : "";

  // A command: core.invoke's name and its arguments as JSON text.
  if (kind == "call" && call.contains("cmd") && call["cmd"].is_string() && call.contains("args") &&
      call["args"].is_string()) {
    // The dispatcher runs the command to its end here, so the answer goes out before handle
    // returns.
    answer(reply, js, dispatcher_.dispatch_text(call["cmd"].get<std::string>(), call["args"].get<std::string>()));
    return;
  }
  // The assertion stands inside a member function because kMessages and its entry type are
  // private.
  static_assert(names_each_kind_once(kMessages, kToShellKinds, [](const Message& m) { return m.kind; }),
                "WebBridge::kMessages must handle each kind client/shell.ts sends to the shell, once");
  for (const Message& m : kMessages) {
    if (m.kind != kind) continue;
    // A "v" that is not a string counts as absent. The pointer handed over refers into `call` and
    // is valid only until the handler returns.
    const auto v = call.find("v");
    (this->*m.handle)(v != call.end() && v->is_string() ? &v->get_ref<const std::string&>() : nullptr, js, reply);
    return;
  }
  webkit_script_message_reply_return_error_message(reply, "bridge message refused");
}

// The key may come later (keyring); the reply and the context are kept alive.
void WebBridge::storage_key(const std::string*, JSCContext* js, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // The callback gives up both references, so the provider must call it exactly once. It captures
  // no `this`.
  keys_.get([reply, js](bool ok, const std::string& text) {
    if (ok) {
      // The quotes are added by hand, so the key text must hold nothing that JSON would have to
      // escape.
      return_json(reply, js, "\"" + text + "\"");
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

void WebBridge::notify(const std::string* text, JSCContext* js, WebKitScriptMessageReply* reply) {
  if (!text) {
    webkit_script_message_reply_return_error_message(reply, "bridge message refused");
    return;
  }
  // The handler's Outcome is the reply itself, so the document learns of a refused notice through
  // its error text.
  answer(reply, js, notice_(*text));
}

void WebBridge::close(const std::string*, JSCContext* js, WebKitScriptMessageReply* reply) {
  // The reply is sent before close_ runs, so it does not depend on what closing does to the view.
  return_json(reply, js, "true");
  close_();
}

void WebBridge::clipboard_image(const std::string*, JSCContext* js, WebKitScriptMessageReply* reply) {
  // These two references pass to the PendingReply and are released in finish, after the
  // clipboard's owner has answered.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_image_targets,
                                new PendingReply{reply, js, {}});
}

}  // namespace velocrin
