// The files stored inside the executable, brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velocrin {

struct EmbeddedFile {
  std::string_view path;  // request path, leading "/"
  const unsigned char* data;
  std::size_t size;        // compressed
  std::size_t plain_size;  // served
};

// Defined by the source that velocrin-embed generates.
std::span<const EmbeddedFile> embedded_files();

}  // namespace velocrin
