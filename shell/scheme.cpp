#include "scheme.h"

#include <string>

#include "documents.h"

namespace velocrin {
namespace {

// The type as a header too, so that the document's own fetch sees it.
void set_type(WebKitURISchemeResponse* response, const char* type) {
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
}

void answer_not_found(WebKitURISchemeRequest* request, const std::string& path) {
  std::string body = "404 Not Found: " + path + "\n";
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  set_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path ? path : "";
  std::optional<Document> doc;
  if (is_app_uri(uri)) doc = lookup_document(p);
  if (!doc) {
    answer_not_found(request, p);
    return;
  }
  auto* owned = new std::string(std::move(doc->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  set_type(response, std::string(doc->content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool is_app_uri(const char* uri) {
  static constexpr std::string_view prefix = "velocrin://app/";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

bool is_page(std::string_view uri, std::string_view page) {
  if (uri.substr(0, page.size()) != page) return false;
  std::string_view rest = uri.substr(page.size());
  return rest.empty() || rest[0] == '?' || rest[0] == '#';
}

void register_scheme(WebKitWebContext* ctx) {
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_display_isolated(sec, kScheme);
}

}  // namespace velocrin
