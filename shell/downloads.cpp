#include "downloads.h"

#include <nlohmann/json.hpp>

namespace velocrin {
namespace {

constexpr char kInterrupted[] = "de download is afgebroken";

// What one download has come to so far; lives as long as the download.
struct Pending {
  const DownloadReport* report;
  std::string url;
  std::string path;      // where the file is written, once known
  bool created = false;  // the engine made the file at `path`
  std::string error;     // why it is not, once it failed
};

// Bytes that are not UTF-8 become U+FFFD rather than an exception.
std::string report_text(const nlohmann::ordered_json& r) {
  return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string display_folder(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* shown = g_filename_display_name(dir);
  std::string s = shown;
  g_free(shown);
  g_free(dir);
  return s;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  pending.path = free_download_path(dir ? dir : g_get_home_dir(), suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(pending.path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Should the name be taken meanwhile, the download fails instead of
  // writing over it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// The file the engine really created: the name the report gives.
void on_created_destination(WebKitDownload*, gchar* uri, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path) pending.path = path;
  pending.created = true;
  g_free(path);
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  // A file the engine could not create fails as a cancelled load, with no
  // word of the destination.
  const bool unwritable =
      !pending.path.empty() &&
      (!pending.created || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION));
  pending.error = unwritable ? "kan niet schrijven in " + display_folder(pending.path) : kInterrupted;
}

// Comes after "failed" too, so this is the one place that reports.
void on_finished(WebKitDownload* download, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  if (pending.error.empty() && pending.path.empty()) pending.error = kInterrupted;
  (*pending.report)(view, pending.error.empty() ? saved_report(pending.url, pending.path)
                                                : failed_report(pending.url, pending.error));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer report) {
  const char* url = webkit_uri_request_get_uri(webkit_download_get_request(download));
  auto* pending = new Pending{static_cast<const DownloadReport*>(report), url ? url : "", {}, false, {}};
  g_object_set_data_full(G_OBJECT(download), "velocrin-pending", pending,
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), pending);
  g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), pending);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), pending);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), pending);
}

}  // namespace

std::string free_download_path(const std::string& dir, const std::string& suggested) {
  gchar* base = g_path_get_basename(suggested.c_str());
  std::string name = base;
  g_free(base);
  // No name, or one that would hide the file: give it a plain visible one.
  if (name.empty() || name == "." || name == ".." || name == "/")
    name = "download";
  else if (name[0] == '.')
    name = "download" + name;
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned i = 0;; ++i) {
    std::string candidate = i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext;
    gchar* full = g_build_filename(dir.c_str(), candidate.c_str(), nullptr);
    std::string path = full;
    g_free(full);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK))
      return path;
  }
}

std::string saved_report(const std::string& url, const std::string& path) {
  gchar* name = g_filename_display_basename(path.c_str());
  nlohmann::ordered_json r = {{"url", url}, {"name", name}, {"folder", display_folder(path)}};
  g_free(name);
  return report_text(r);
}

std::string failed_report(const std::string& url, const std::string& why) {
  return report_text({{"url", url}, {"error", why}});
}

void handle_downloads(WebKitWebContext* ctx, const DownloadReport* report) {
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), const_cast<DownloadReport*>(report));
}

}  // namespace velocrin
