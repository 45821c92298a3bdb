// The running shell: one web context, the main window and at most one feed
// window. Built once by the start-up routine; lives until the loop ends.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"
#include "bridge/web_bridge.h"
#include "storage_key.h"

namespace velocrin {

struct Shell {
  Shell() : dispatcher(command_table()), bridge(dispatcher, keys) {}

  Dispatcher dispatcher;
  StorageKeyProvider keys;
  WebBridge bridge;

  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  GtkWidget* feed_window = nullptr;
  bool automation = false;
  bool main_view_handed_to_automation = false;

  // Set when the loop ended because of a failure rather than a close.
  std::string failure;
};

// Creates the main window on the application document (the bridge installed).
bool create_main_window(Shell& shell, std::string& why);

// Opens (or raises) the second window on the relay feed; it has no bridge.
void open_feed_window(Shell& shell, const char* uri);

// The process entry's one call. Returns the exit status.
int run_shell();

}  // namespace velocrin
