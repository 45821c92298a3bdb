/*
 * Checks that lookup_document returns each built document unchanged, with its content type, under
 * its exact path, and nothing for a path that differs from it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "documents.h"

namespace velocrin {
namespace {

std::string built(const std::string& name) {
  std::ifstream in(std::string(DOC_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing build output " << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Documents, ServesTheBuiltDocumentsByteForByte) {
  for (auto [name, type] : {std::pair{"index.html", "text/html"}, std::pair{"relay-feed.html", "text/html"},
                            std::pair{"qr-reader.wasm", "application/wasm"}}) {
    SCOPED_TRACE(name);
    std::string want = built(name);
    // Stops before the comparison if the build output is empty, since an equally empty served
    // document would otherwise match it.
    ASSERT_FALSE(want.empty());
    auto doc = lookup_document(std::string("/") + name);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->content_type, type);
    EXPECT_EQ(doc->bytes.size(), want.size());
    EXPECT_TRUE(doc->bytes == want);
  }
}

TEST(Documents, UnknownPathsGetNothing) {
  // The match is on the whole string, so a missing or doubled slash, other letter case or a query
  // is enough to miss.
  for (const char* path : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/index.html?x=1",
                           "//index.html", "/../index.html", "/favicon.ico", "/relay-feed"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(lookup_document(path).has_value());
  }
}

}  // namespace
}  // namespace velocrin
