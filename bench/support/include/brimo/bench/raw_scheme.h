// The raw road of the web-view benchmarks: a second custom URI scheme that
// a benchmark registers on its web view's context as weft registers its own
// channel (secure and CORS-enabled), answered natively the way weft answers
// a call: the status, `Access-Control-Allow-Origin: <the request's Origin>`,
// `Content-Type: application/json`, `Cache-Control: no-store`. What is left
// is WebKit's own transport of the request and the answer.
#pragma once

#include <cstring>
#include <string_view>

#include <webkit2/webkit2.h>

namespace brimo::bench {

inline void register_raw_scheme(WebKitWebView* view, const char* scheme, WebKitURISchemeRequestCallback handler) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  webkit_web_context_register_uri_scheme(context, scheme, handler, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

inline bool is_preflight(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method && std::strcmp(method, "OPTIONS") == 0;
}

inline void answer_raw(WebKitURISchemeRequest* request, int status, std::string_view body) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin && *origin) soup_message_headers_append(out, "Access-Control-Allow-Origin", origin);
  soup_message_headers_append(out, "Content-Type", "application/json");
  soup_message_headers_append(out, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace brimo::bench
