// The running shell: the application, one web context, the main window and
// at most one feed window. Built once by the start-up routine; lives until
// the application ends.
#pragma once

#include <map>
#include <set>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"
#include "bridge/web_bridge.h"
#include "downloads.h"
#include "storage_key.h"

namespace velocrin {

struct Shell;

// The main window shows the application document (the one with the bridge).
bool showing_main_document(const Shell& shell);

// Tells the desktop about a message that arrived while the main window is
// not focused (urgency hint and a notification); nothing when it is.
Outcome notify_new_message(Shell& shell, std::string_view json);

// Closes the main window (from idle, never inside a signal of its view),
// which ends the application.
void close_main_window(Shell& shell);

struct Shell {
  explicit Shell(const RelayEndpoints& endpoints)
      : relay(endpoints),
        dispatcher(command_table(endpoints)),
        bridge(
            dispatcher, keys, [this](std::string_view json) { return notify_new_message(*this, json); },
            [this] { close_main_window(*this); }),
        download_report([this](WebKitWebView* view, const std::string& json) {
          if (view == main_view && showing_main_document(*this)) bridge.post(view, kSavedMessage, json);
        }) {}

  // The relay the app uses; the feed window polls the same one.
  RelayEndpoints relay;
  Dispatcher dispatcher;
  StorageKeyProvider keys;
  WebBridge bridge;
  // Only the main window's document hears where its downloads went.
  DownloadReport download_report;

  GtkApplication* app = nullptr;
  int lock_fd = -1;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  GtkWidget* feed_window = nullptr;
  bool automation = false;
  // The document was asked whether the window may close and has not answered.
  bool close_unanswered = false;
  bool main_view_handed_to_automation = false;
  // Notifications on the desktop, withdrawn once the window has the focus,
  // and when each was last sent (monotonic microseconds).
  std::set<std::string> notices;
  std::map<std::string, gint64> notice_times;

  // Set when the application ended because of a failure rather than a close.
  std::string failure;
};

// Creates the main window on the application document (the bridge installed).
bool create_main_window(Shell& shell, std::string& why);

// Opens (or raises) the second window on the relay feed; it has no bridge.
void open_feed_window(Shell& shell, const char* uri);

// The application's "open-chat" action, which a click on a notification
// triggers, and the focus watch that clears what the window was marked with.
void install_notifications(Shell& shell);

// The process entry's one call. Returns the exit status.
int run_shell(int argc, char** argv);

}  // namespace velocrin
