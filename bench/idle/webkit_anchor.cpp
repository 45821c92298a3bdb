// A bare WebKitGTK window: one web view on the page given (about:blank by
// default), with the rendering settings and window size of the shell and
// nothing else. The benches measure it beside the shell in the same run.
//
// It prints to stdout, as "name <ms since 1970>" lines:
//   load-event  the page's load event (Navigation Timing), when the view
//               reports the load finished
//   finished    the moment the view reported it
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void on_timing(GObject* view, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!v) {
    std::fprintf(stderr, "webkit_anchor: %s\n", err->message);
    g_error_free(err);
    return;
  }
  std::printf("load-event %.0f\n", jsc_value_to_double(v));
  std::fflush(stdout);
  g_object_unref(v);
}

void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  std::printf("finished %.1f\n", now_ms());
  std::fflush(stdout);
  static const char kTiming[] = "performance.timing.loadEventStart";
  webkit_web_view_evaluate_javascript(view, kTiming, -1, nullptr, nullptr, nullptr, on_timing, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("webkit-anchor");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webkit_anchor: no display\n");
    return 1;
  }
  const char* url = argc > 1 ? argv[1] : "about:blank";

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "webkit-anchor");
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 860);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
