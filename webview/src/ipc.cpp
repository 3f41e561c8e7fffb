// The invoke endpoint: a POST to weft-ipc://localhost/<command> made by the
// page API's fetch. Checks in order: the per-run key (a wrong one gets no
// reply, only a bare network failure at once, so nothing of the call is
// kept), the caller (window of the requesting web view, Origin set by the web
// engine); then the call goes where the message channel's calls go too
// (call.cpp): the access check, the body, the command.
#include <algorithm>
#include <cstring>

#include "brimo/url/url.h"
#include "internal.h"

namespace brimo::webview {

namespace detail {
namespace {

const char* header(SoupMessageHeaders* headers, std::string_view name) {
  if (!headers) return nullptr;
  return soup_message_headers_get_one(headers, std::string(name).c_str());
}

// Reads the request's body straight into `buffer`'s storage, which is
// doubled when full (its room from earlier calls is used first).
std::string_view read_body(WebKitURISchemeRequest* request, std::string& buffer) {
  buffer.clear();
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return {};
  std::size_t length = 0;
  for (bool more = true; more;) {
    const std::size_t room = std::max({buffer.capacity(), 2 * length, std::size_t(16384)});
    buffer.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      while (length < size) {
        const gssize n = g_input_stream_read(stream, data + length, size - length, nullptr, nullptr);
        if (n <= 0) {
          more = false;
          break;
        }
        length += std::size_t(n);
      }
      return length;
    });
  }
  g_object_unref(stream);
  return buffer;
}

// The command is the path after the host, percent-decoded.
std::string command_from_uri(const char* uri) {
  std::string_view text = uri ? uri : "";
  std::string_view prefix = "://";
  auto start = text.find(prefix);
  if (start == std::string_view::npos) return {};
  start = text.find('/', start + prefix.size());
  if (start == std::string_view::npos) return {};
  std::string_view path = text.substr(start + 1);
  path = path.substr(0, path.find_first_of("?#"));
  char* decoded = g_uri_unescape_string(std::string(path).c_str(), nullptr);
  std::string out = decoded ? decoded : "";
  g_free(decoded);
  return out;
}

std::string mime_for(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void finish_reply(WebKitURISchemeRequest* request, std::string_view origin, int status, std::string_view body) {
  char* copy = static_cast<char*>(g_malloc(body.size() + 1));
  std::memcpy(copy, body.data(), body.size());
  copy[body.size()] = '\0';
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, gssize(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty())
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(origin).c_str());
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

namespace {

// The answer to one request.
class SchemeReply final : public ReplyTarget {
 public:
  SchemeReply(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  ~SchemeReply() override { g_object_unref(request_); }
  SchemeReply(const SchemeReply&) = delete;
  SchemeReply& operator=(const SchemeReply&) = delete;

  void finish(bool ok, std::string_view body) override { finish_reply(request_, origin_, ok ? 200 : 400, body); }

 private:
  WebKitURISchemeRequest* request_;
  std::string origin_;  // for Access-Control-Allow-Origin
};

}  // namespace

context::CallerOrigin derive_origin(std::string_view origin_header) {
  context::CallerOrigin origin;
  origin.kind = context::CallerOrigin::Kind::Remote;
  if (origin_header.empty() || origin_header == "null") return origin;
  auto parsed = url::parse(origin_header);
  if (!parsed) return origin;
  if (parsed->scheme() == kPageScheme) {
    origin.kind = context::CallerOrigin::Kind::Local;
    origin.scheme = parsed->scheme();
    origin.host = parsed->hostname();
    return origin;
  }
  if (!parsed->has_host()) return origin;
  origin.scheme = parsed->scheme();
  origin.host = parsed->hostname();
  return origin;
}

void handle_page_request(WebKitURISchemeRequest* request, AppState& app) {
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  std::string path = path_c ? path_c : "/";
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::string> bytes = app.ctx.assets ? app.ctx.assets->get(path) : std::nullopt;
  if (!bytes) {
    finish_error(request, "asset " + path + " not found");
    return;
  }
  auto* data = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  webkit_uri_scheme_request_finish(request, stream, gint64(g_bytes_get_size(gbytes)), mime_for(path).c_str());
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

void handle_ipc_request(WebKitURISchemeRequest* request, AppState& app) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  std::string_view method = method_c ? method_c : "";
  const char* origin_c = header(headers, "Origin");
  std::string origin_text = origin_c ? origin_c : "";

  if (method == "OPTIONS") {
    // A CORS preflight runs nothing; it only lets the real call through.
    finish_reply(request, origin_text, 204, "");
    return;
  }

  const char* key = header(headers, kKeyHeader);
  if (!key || !key_matches(key, app.key)) {
    // No reply: the request fails like a broken connection, at once, so
    // that neither this process nor the web engine keeps its body.
    finish_error(request, "no reply");
    return;
  }

  if (method != "POST") {
    finish_reply(request, origin_text, 405, to_json_text("invoke calls must use POST"));
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* window = view ? static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
  if (!window) {
    finish_reply(request, origin_text, 400, to_json_text("the calling web view has no window"));
    return;
  }

  const char* type = header(headers, "Content-Type");
  Call call;
  call.command = command_from_uri(webkit_uri_scheme_request_get_uri(request));
  call.caller = derive_origin(origin_text);
  call.origin_text = origin_text;
  call.bytes = type && std::string_view(type).starts_with("application/octet-stream");
  call.body = [request](std::string& buffer) { return read_body(request, buffer); };
  run_call(app, *window, std::move(call), std::make_unique<SchemeReply>(request, origin_text));
}

}  // namespace detail

}  // namespace brimo::webview
