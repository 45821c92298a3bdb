// Downloads the documents start (received files, exports): saved into the
// user's download folder under a name that never replaces an existing file.
// Only the shell knows that final name, so each download ends with a report
// for the document that started it.
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace velocrin {

// The view a download came from and the JSON text of its report:
// {"url","name","folder"} once the whole file is at folder/name, or
// {"url","error"} (a Dutch reason) when it is not. "url" is the address the
// document offered for download.
using DownloadReport = std::function<void(WebKitWebView* view, const std::string& json)>;

// `report` must outlive the context.
void handle_downloads(WebKitWebContext* ctx, const DownloadReport* report);

// The first of "name", "stem (1).ext", "stem (2).ext", ... that does not exist
// in `dir`. A suggested name is reduced to its last path component.
std::string free_download_path(const std::string& dir, const std::string& suggested);

// The two reports, as handle_downloads makes them.
std::string saved_report(const std::string& url, const std::string& path);
std::string failed_report(const std::string& url, const std::string& why);

}  // namespace velocrin
