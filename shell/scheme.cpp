/*
 * Answers requests for the app's scheme from the embedded documents and gives each HTML document a
 * content-security policy of its own. Registration hands WebKit the `serve` callback with the
 * relay address. For each request `serve` checks the origin, looks the path up, derives the policy
 * from the page's inline scripts and the relay, and answers through `respond`; what is not found
 * gets a plain 404 without a policy.
 */
#include "scheme.h"

#include <string>

#include "documents.h"

namespace velocrin {
namespace {

// The type as a header too, so that the document's own fetch sees it.
void set_headers(WebKitURISchemeResponse* response, const char* type, const std::string& policy = {}) {
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  if (!policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
}

// Our documents carry their scripts inline: each runs by its digest, and
// no other script does.
std::string script_sources(const std::string& html) {
  static constexpr std::string_view open = "<script>", close = "</script>";
  std::string out;
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    std::size_t start = at + open.size(), end = html.find(close, start);
    if (end == std::string::npos) break;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    // The browser hashes the exact text between the tags, so whitespace and line breaks count:
    // trimming here would block the script.
    g_checksum_update(sum, reinterpret_cast<const guchar*>(html.data() + start), static_cast<gssize>(end - start));
    guint8 digest[32];
    gsize size = sizeof digest;
    g_checksum_get_digest(sum, digest, &size);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, size);
    out += std::string(" 'sha256-") + b64 + "'";
    g_free(b64);
    at = end + close.size();
  }
  return out;
}

// The relay's WebSocket origin and its HTTP form; nothing without a relay.
std::string relay_sources(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view origin = url.substr(0, url.find_first_of("/?#", scheme + 3));
  std::string http = origin.substr(0, 4) == "wss:" ? "https" + std::string(origin.substr(3))
                                                   : "http" + std::string(origin.substr(2));
  return " " + std::string(origin) + " " + http;
}

// What a document may load and reach: its own scheme, its inline scripts
// and styles, pictures it makes itself, the QR reader's worker and binary,
// and the one relay.
std::string document_policy(const std::string& html, std::string_view relay) {
  // Base-uri, form-action and frame-ancestors do not fall back to default-src, so they are closed
  // by name.
  return "default-src 'none'; script-src" + script_sources(html) +
         " 'wasm-unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; manifest-src data:;"
         " worker-src blob:; connect-src 'self'" +
         relay_sources(relay) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// Answers the request with `body` (kept until the engine is done with it).
void respond(WebKitURISchemeRequest* request, std::string body, int status, const char* reason, const char* type,
             const std::string& policy = {}) {
  // The stream holds its own reference to the bytes, so the string outlives this function and is
  // deleted when the last reference goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  set_headers(response, type, policy);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const std::string& relay = *static_cast<const std::string*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path ? path : "";
  std::optional<Document> doc;
  // The path leaves out the host, so without this test another host under the scheme would get the
  // same documents.
  if (is_app_uri(uri)) doc = lookup_document(p);
  if (!doc) {
    respond(request, "404 Not Found: " + p + "\n", 404, "Not Found", "text/plain");
    return;
  }
  // Built before the next call moves the body out: inside one call the order of arguments is not
  // fixed, and the digests could be taken from an emptied string.
  const std::string policy =
      doc->content_type == "text/html" ? document_policy(doc->bytes, relay) : "";
  respond(request, std::move(doc->bytes), 200, "OK", std::string(doc->content_type).c_str(), policy);
}

}  // namespace

bool is_app_uri(const char* uri) {
  // The closing slash is part of the test, so a host that merely starts with "app" does not pass.
  static constexpr std::string_view prefix = "velocrin://app/";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

bool is_page(std::string_view uri, std::string_view page) {
  if (uri.substr(0, page.size()) != page) return false;
  std::string_view rest = uri.substr(page.size());
  // After the page "index.html", "?x" and "#x" still match, while "index.html5" leaves "5" and
  // does not.
  return rest.empty() || rest[0] == '?' || rest[0] == '#';
}

void register_scheme(WebKitWebContext* ctx, const std::string& relay) {
  // The copy belongs to the registration, which deletes it through the callback, so the caller's
  // string may go away.
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve, new std::string(relay),
                                         [](gpointer r) { delete static_cast<std::string*>(r); });
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_display_isolated(sec, kScheme);
}

}  // namespace velocrin
