// Downloads the documents start (received files, exports): saved into the
// user's download folder under a name that never replaces an existing file.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace velocrin {

void handle_downloads(WebKitWebContext* ctx);

// The first of "name", "stem (1).ext", "stem (2).ext", ... that does not exist
// in `dir`. A suggested name is reduced to its last path component.
std::string free_download_path(const std::string& dir, const std::string& suggested);

}  // namespace velocrin
