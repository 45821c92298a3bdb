// The in-process scheme velocrin://app/ that serves the embedded documents.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace velocrin {

inline constexpr char kScheme[] = "velocrin";
inline constexpr char kAppRoot[] = "velocrin://app/";
inline constexpr char kMainUri[] = "velocrin://app/index.html";
inline constexpr char kFeedUri[] = "velocrin://app/relay-feed.html";

// Registers the scheme on `ctx`: served from memory, secure (WebCrypto,
// IndexedDB) and display-isolated (no page of another scheme may load it).
// Each document comes with a content-security policy whose only outside
// connection is `relay`, the one the app and the feed use.
void register_scheme(WebKitWebContext* ctx, const std::string& relay);

// True for URIs of our one fixed origin.
bool is_app_uri(const char* uri);

// True when `uri` is the page `page`, perhaps with a query or a fragment.
bool is_page(std::string_view uri, std::string_view page);

}  // namespace velocrin
