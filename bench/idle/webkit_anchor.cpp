// A bare WebKitGTK window: one web view on the page given (about:blank by
// default), with the rendering settings and window size of the shell and
// nothing else. The benches measure it beside the shell in the same run.
// A second argument, a colour such as #0f172a, gives the window and the view
// that background from their first frame, as the shell does.
//
// It prints to stdout, one line each:
//   timing <the page's Navigation Timing record as JSON, ms since 1970>
//          once the view reports the load finished
//   title <the page's title> each time the page changes it (a page can
//          report what it measured this way)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_timing(GObject* view, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!v) {
    std::fprintf(stderr, "webkit_anchor: %s\n", err->message);
    g_error_free(err);
    return;
  }
  gchar* json = jsc_value_to_string(v);
  std::printf("timing %s\n", json);
  std::fflush(stdout);
  g_free(json);
  g_object_unref(v);
}

void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  static const char kTiming[] = "JSON.stringify(performance.timing)";
  webkit_web_view_evaluate_javascript(view, kTiming, -1, nullptr, nullptr, nullptr, on_timing, nullptr);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  std::printf("title %s\n", webkit_web_view_get_title(view));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("webkit-anchor");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webkit_anchor: no display\n");
    return 1;
  }
  const char* url = argc > 1 ? argv[1] : "about:blank";
  GdkRGBA background;
  const bool coloured = argc > 2 && gdk_rgba_parse(&background, argv[2]);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  if (coloured) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "webkit-anchor");
  if (coloured) {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* rule = g_strdup_printf("window { background-color: %s; }", argv[2]);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 860);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
