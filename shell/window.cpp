// The main window and the feed window, and the navigation lock they share.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scheme.h"
#include "shell.h"

namespace velocrin {
namespace {

constexpr char kTitle[] = "VELOCRIN — Post-Quantum Messenger";
constexpr int kWidth = 1280, kHeight = 860, kMinWidth = 800, kMinHeight = 600;
constexpr int kFeedWidth = 1000, kFeedHeight = 760;
// The documents' own backgrounds: the window and the view show them from
// their first frame, not GTK's grey and the engine's white before the
// document paints.
constexpr char kAppBackground[] = "#0f172a";
constexpr char kFeedBackground[] = "#0a0f1e";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Content a view may show besides our own origin: what its own document
// makes (frames, downloads). None of it gets the bridge, whose scripts are
// bound to velocrin://app/index.html.
bool allowed_in_view(std::string_view uri) {
  return is_app_uri(std::string(uri).c_str()) || starts_with(uri, "about:") || starts_with(uri, "data:") ||
         starts_with(uri, "blob:velocrin://app/");
}

bool is_web_link(std::string_view uri) { return starts_with(uri, "https://") || starts_with(uri, "http://"); }

bool is_feed_uri(std::string_view uri) { return is_page(uri, kFeedUri); }

// The site root (the feed's "← Terug" link) or the app document itself.
bool is_app_home(std::string_view uri) { return is_page(uri, kAppRoot) || is_page(uri, kMainUri); }

// The feed window asked for the app: it closes and the main window comes to
// the front, rather than the feed window becoming a second client of the
// same storage (without the bridge) or showing "/" as not found. Done from
// idle, never inside the closing view's own signal.
void back_to_app(Shell& shell) {
  g_idle_add(+[](gpointer data) -> gboolean {
    Shell& s = *static_cast<Shell*>(data);
    if (s.feed_window) gtk_widget_destroy(s.feed_window);
    if (s.main_window) gtk_window_present(GTK_WINDOW(s.main_window));
    return G_SOURCE_REMOVE;
  }, &shell);
}

void open_externally(WebKitWebView* view, const char* uri) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, &err)) {
    g_printerr("VELOCRIN: cannot hand the link to the desktop's browser: %s\n", err->message);
    g_error_free(err);
  }
}

// A request for a new window: the feed opens in a window of ours, a web
// link the user clicked goes to the desktop's browser, the rest is refused.
void new_window_request(Shell& shell, WebKitWebView* view, WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return;
  if (is_feed_uri(uri))
    open_feed_window(shell, uri);
  else if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action))
    open_externally(view, uri);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    new_window_request(shell, view, action);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri && view != shell.main_view && is_app_home(uri)) {
    webkit_policy_decision_ignore(decision);
    back_to_app(shell);
    return TRUE;
  }
  if (uri && allowed_in_view(uri)) return FALSE;
  if (uri && is_web_link(uri) && webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    open_externally(view, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open reaches us here rather than as a new-window decision.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  new_window_request(*static_cast<Shell*>(data), view, action);
  return nullptr;
}

// The decision above cannot tell the top frame from a subframe, so a top
// frame that still ends up on something else (data:, about:) is sent home.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer home) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!is_app_uri(uri)) webkit_web_view_load_uri(view, static_cast<const char*>(home));
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  shell.failure = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web view ran out of memory"
                                                                     : "the web view's process ended unexpectedly";
  g_application_quit(G_APPLICATION(shell.app));
}

void paint_background(GtkWidget* win, const char* colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

WebKitWebView* new_view(Shell& shell, WebKitUserContentManager* ucm, const char* home, const char* background) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "settings",
                                            shell.settings, "user-content-manager", ucm,
                                            "is-controlled-by-automation", shell.automation ? TRUE : FALSE, nullptr));
  GdkRGBA rgba;
  if (gdk_rgba_parse(&rgba, background)) webkit_web_view_set_background_color(view, &rgba);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), const_cast<char*>(home));
  // window.close() from the document (or a WebDriver session ending)
  // closes the window like its close button would.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                     if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
                   }),
                   nullptr);
  return view;
}

// The close button asks the document first: with conversations open it
// asks the user in its own dialog and closes the window itself. A document
// that has not answered the last request (a page stuck in a loop) does not
// hold the window: the next press closes it.
gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!showing_main_document(shell) || shell.close_unanswered) return FALSE;
  shell.close_unanswered = true;
  shell.bridge.post(shell.main_view, kCloseRequestMessage, "", [&shell](bool taken) {
    shell.close_unanswered = false;
    if (!taken) close_main_window(shell);
  });
  return TRUE;
}

// The feed polls the relay the app was started with (--relay, remembered),
// handed to it before its own script runs.
void add_feed_relay(WebKitUserContentManager* ucm, const RelayEndpoints& relay) {
  static const gchar* const allow[] = {"velocrin://app/relay-feed.html", "velocrin://app/relay-feed.html?*",
                                       "velocrin://app/relay-feed.html#*", nullptr};
  const std::string js = "window._VELOCRIN_RELAY = " + nlohmann::json(relay.url).dump() + ";";
  WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

void on_feed_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : "VELOCRIN");
}

}  // namespace

void close_main_window(Shell& shell) {
  g_idle_add(+[](gpointer data) -> gboolean {
    Shell& s = *static_cast<Shell*>(data);
    if (s.main_window) gtk_widget_destroy(s.main_window);
    return G_SOURCE_REMOVE;
  }, &shell);
}

bool showing_main_document(const Shell& shell) {
  return shell.main_window && shell.main_view && is_page(webkit_web_view_get_uri(shell.main_view), kMainUri);
}

bool create_main_window(Shell& shell, std::string& why) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!shell.bridge.install(ucm)) {
    g_object_unref(ucm);
    why = "the command bridge could not be installed";
    return false;
  }
  WebKitWebView* view = new_view(shell, ucm, kMainUri, kAppBackground);
  g_object_unref(ucm);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), &shell);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(win, "main");
  paint_background(win, kAppBackground);
  gtk_window_set_role(GTK_WINDOW(win), "main");
  gtk_window_set_title(GTK_WINDOW(win), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(win), TRUE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  // The application holds on while this window is its; closing it ends
  // the application (the feed window is not the application's).
  gtk_window_set_application(GTK_WINDOW(win), shell.app);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_main_delete), &shell);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer s) {
                     Shell& owner = *static_cast<Shell*>(s);
                     owner.main_window = nullptr;
                     owner.main_view = nullptr;
                   }),
                   &shell);

  shell.main_window = win;
  shell.main_view = view;
  install_notifications(shell);
  webkit_web_view_load_uri(view, kMainUri);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  return true;
}

void open_feed_window(Shell& shell, const char* uri) {
  if (shell.feed_window) {
    gtk_window_present(GTK_WINDOW(shell.feed_window));
    return;
  }
  // A content manager of its own: no handler, no bridge, only the relay's address.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_feed_relay(ucm, shell.relay);
  WebKitWebView* view = new_view(shell, ucm, kFeedUri, kFeedBackground);
  g_object_unref(ucm);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(win, "feed");
  paint_background(win, kFeedBackground);
  gtk_window_set_role(GTK_WINDOW(win), "feed");
  gtk_window_set_title(GTK_WINDOW(win), "VELOCRIN");
  gtk_window_set_default_size(GTK_WINDOW(win), kFeedWidth, kFeedHeight);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_feed_title), win);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer s) {
                     static_cast<Shell*>(s)->feed_window = nullptr;
                   }),
                   &shell);
  shell.feed_window = win;
  webkit_web_view_load_uri(view, uri);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
}

}  // namespace velocrin
