// The embedded-document table: a request path to the decompressed document
// and its content type. The table is fixed at build time and read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velocrin {

struct Document {
  std::string bytes;
  std::string_view content_type;
};

// Content type from the path's extension (".html" gives "text/html",
// ".wasm" "application/wasm").
std::string_view content_type_for(std::string_view path);

// Nothing for a path that is not in the table.
std::optional<Document> lookup_document(std::string_view path);

}  // namespace velocrin
