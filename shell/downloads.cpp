#include "downloads.h"

namespace velocrin {
namespace {

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string path = free_download_path(dir ? dir : g_get_home_dir(), suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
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

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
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

void handle_downloads(WebKitWebContext* ctx) {
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace velocrin
