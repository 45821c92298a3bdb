// The start-up routine: command line, display, the application (one per
// user session: a second start brings the running window to the front),
// the data folder's lock, web context with the scheme and per-user storage,
// main window, event loop.
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bridge/build_settings.h"
#include "downloads.h"
#include "options.h"
#include "relay_settings.h"
#include "scheme.h"
#include "shell.h"

namespace velocrin {
namespace {

std::string user_dir(const char* base) {
  gchar* dir = g_build_filename(base, "velocrin", nullptr);
  std::string s = dir;
  g_free(dir);
  return s;
}

// The engine's sandbox mounts the user's cache folder into the web process
// read-write, whichever it is. Our own folder inside it becomes the cache
// folder of this process and all it starts, so no other program's cache is
// in view there. Done before anything asks GLib for it: GLib reads it once.
void use_private_cache_dir() {
  const char* set = g_getenv("XDG_CACHE_HOME");
  gchar* base = set && *set ? g_strdup(set) : g_build_filename(g_get_home_dir(), ".cache", nullptr);
  g_setenv("XDG_CACHE_HOME", user_dir(base).c_str(), TRUE);
  g_free(base);
}

// Two processes on one data directory would both write the same database.
// The application's bus name keeps a second start in one session from
// getting here; without a session bus, or from another session, the
// second start is refused while the first holds this lock.
bool lock_data_dir(const std::string& dir, int& fd, std::string& why) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    why = "cannot create " + dir + ": " + strerror(errno);
    return false;
  }
  std::string path = dir + "/instance.lock";
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "VELOCRIN is already running for this user (" + dir + " is in use)"
                               : "cannot lock " + path + ": " + strerror(errno);
    close(fd);
    fd = -1;
    return false;
  }
  return true;
}

WebKitWebContext* make_context(const Shell& shell, const std::string& data_dir, const std::string& cache_dir) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web process runs pages from peers and the relay: it gets its own
  // namespaces and seccomp filter, before any web process exists.
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  // The feed polls the relay the app uses: the remembered or given --relay.
  register_scheme(ctx, shell.relay.url);
  handle_downloads(ctx, &shell.download_report);
  return ctx;
}

WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  // Software rendering draws the same documents and saves about 80 MB in
  // the web process.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return s;
}

#ifdef VELOCRIN_AUTOMATION
// WebKitWebDriver asks for a browsing context; it gets the real main view,
// with its scheme, bridge and storage.
GtkWidget* on_automation_view(WebKitAutomationSession*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.main_view_handed_to_automation) return nullptr;
  shell.main_view_handed_to_automation = true;
  return GTK_WIDGET(shell.main_view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velocrin");
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}
#endif

int fail(const std::string& why) {
  std::fprintf(stderr, "error while running VELOCRIN: %s\n", why.c_str());
  return 1;
}

// The first instance only: its data, its engine, no window yet.
void on_startup(GApplication*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // The desktop entry's StartupWMClass and Icon are the application id, so
  // docks group the window with its launcher; set once GTK is up, which
  // would otherwise put its own class in place.
  gdk_set_program_class(kBuildAppId.data());
  gtk_window_set_default_icon_name(kBuildAppId.data());
  const std::string data_dir = user_dir(g_get_user_data_dir());
  if (!lock_data_dir(data_dir, shell.lock_fd, shell.failure)) return;
  // Made now, so the sandbox finds it to mount when the web process starts.
  g_mkdir_with_parents(g_get_user_cache_dir(), 0700);
  shell.context = make_context(shell, data_dir, g_get_user_cache_dir());
  shell.settings = make_settings();
#ifdef VELOCRIN_AUTOMATION
  webkit_web_context_set_automation_allowed(shell.context, TRUE);
  g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), &shell);
#endif
}

// The first start opens the window; every later one (in this process or
// sent by a second start) brings it to the front.
void on_activate(GApplication*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!shell.failure.empty()) return;
  if (shell.main_window) {
    gtk_window_present(GTK_WINDOW(shell.main_window));
    return;
  }
  std::string why;
  if (!create_main_window(shell, why)) shell.failure = why;
}

bool relay_chosen(const Options& o) { return o.relay || o.relay_onion; }

}  // namespace

int run_shell(int argc, char** argv) {
  use_private_cache_dir();
  g_set_prgname("velocrin");
  g_set_application_name("VELOCRIN");
#ifdef VELOCRIN_AUTOMATION
  constexpr bool automation = true;
#else
  constexpr bool automation = false;
#endif
  const std::string settings_file = relay_settings_file();
  Options options;
  if (auto why = parse_options({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)}, automation, options)) {
    std::fprintf(stderr, "velocrin: %s\nZie velocrin --help.\n", why->c_str());
    return kUsageStatus;
  }
  if (options.help) {
    std::fputs(help_text(settings_file).c_str(), stdout);
    return 0;
  }
  // GTK gets no argv to read. Checked here, as GtkApplication would end
  // the process itself without a word of ours.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "VELOCRIN: cannot open a display; the windowing system could not be initialised\n");
    return 1;
  }

  std::string why;
  if (relay_chosen(options) && !save_relay_settings(settings_file, options, why)) return fail(why);
  RelayEndpoints relay = build_relay_endpoints();
  if (!load_relay_settings(settings_file, relay, why)) return fail(why);

  Shell shell(relay);
  shell.automation = automation;
  shell.app = gtk_application_new(std::string(kBuildAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);

  int status = 0;
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &err)) {
    status = fail(err->message);
    g_error_free(err);
  } else {
    if (g_application_get_is_remote(G_APPLICATION(shell.app)) && relay_chosen(options))
      std::printf("VELOCRIN draait al; het venster komt naar voren. De gekozen relay geldt vanaf de volgende start.\n");
    status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
    if (!shell.failure.empty()) status = fail(shell.failure);
  }

  if (shell.feed_window) gtk_widget_destroy(shell.feed_window);
  if (shell.main_window) gtk_widget_destroy(shell.main_window);
  if (shell.settings) g_object_unref(shell.settings);
  if (shell.context) g_object_unref(shell.context);
  g_object_unref(shell.app);
  if (shell.lock_fd >= 0) close(shell.lock_fd);
  return status;
}

}  // namespace velocrin
