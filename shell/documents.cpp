/*
 * Finds a request path in the embedded table by exact comparison, one entry after another, and
 * decompresses the match into a new string on every call, so nothing is kept between requests.
 */
#include "documents.h"

#include <brotli/decode.h>

#include "embedded.h"

namespace velocrin {

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::optional<Document> lookup_document(std::string_view path) {
  for (const EmbeddedFile& f : embedded_files()) {
    if (f.path != path) continue;
    Document doc{std::string(f.plain_size, '\0'), content_type_for(path)};
    // Goes in as the buffer's capacity and comes back as the bytes written, so a short stream is
    // noticed too.
    size_t size = doc.bytes.size();
    if (BrotliDecoderDecompress(f.size, f.data, &size, reinterpret_cast<uint8_t*>(doc.bytes.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != f.plain_size)
      return std::nullopt;  // a damaged build; never serve a truncated document
    return doc;
  }
  return std::nullopt;
}

}  // namespace velocrin
