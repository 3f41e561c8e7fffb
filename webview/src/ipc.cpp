// The invoke channel: a POST to weft-ipc://localhost/<command> made by the
// page API's fetch. Checks in order: the per-run key (a wrong one gets no
// reply at all), the caller (window of the requesting web view, Origin set by
// the web engine), the access check; then the framework's own commands or
// the invoke handler.
#include <cstring>

#include "brimo/url/url.h"
#include "internal.h"

namespace brimo::webview {

namespace detail {
namespace {

constexpr const char* kWindowKey = "weft-window";

const char* header(SoupMessageHeaders* headers, std::string_view name) {
  if (!headers) return nullptr;
  return soup_message_headers_get_one(headers, std::string(name).c_str());
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, std::size_t(n));
  }
  g_object_unref(stream);
  return body;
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

void drop_unanswered(WindowState& window) {
  for (WebKitURISchemeRequest* request : window.unanswered) {
    finish_error(request, "the window is closed");
    g_object_unref(request);
  }
  window.unanswered.clear();
}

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

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* window = view ? static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;

  const char* key = header(headers, kKeyHeader);
  if (!key || !key_matches(key, app.key)) {
    // No reply at all: the request stays open until its window goes.
    if (window) {
      window->unanswered.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    } else {
      g_object_ref(request);  // deliberately never answered
    }
    return;
  }

  if (method != "POST") {
    finish_reply(request, origin_text, 405, to_json_text("invoke calls must use POST"));
    return;
  }
  if (!window) {
    finish_reply(request, origin_text, 400, to_json_text("the calling web view has no window"));
    return;
  }

  std::string command = command_from_uri(webkit_uri_scheme_request_get_uri(request));
  context::CallerOrigin caller = derive_origin(origin_text);
  const std::string& label = window->label;

  if (auto refused = app.ctx.authority.capability.check(command, label, label, caller)) {
    finish_reply(request, origin_text, 400, to_json_text(*refused));
    return;
  }

  std::string body = read_body(request);
  const char* type_c = header(headers, "Content-Type");
  std::string_view type = type_c ? type_c : "";
  Payload payload;
  if (type.starts_with("application/octet-stream")) {
    payload = Bytes(body.begin(), body.end());
  } else if (body.empty()) {
    payload = nlohmann::json::object();
  } else {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      finish_reply(request, origin_text, 400, to_json_text("invalid JSON arguments for command " + command));
      return;
    }
    payload = std::move(parsed);
  }

  auto sink = std::make_shared<ReplySink>();
  sink->app = app.weak_from_this();
  sink->command = command;
  sink->origin = origin_text;
  sink->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));

  std::shared_ptr<WindowState> window_handle;
  {
    std::lock_guard lock(app.windows_mu);
    auto it = app.windows.find(label);
    if (it != app.windows.end() && it->second.get() == window) window_handle = it->second;
  }

  Invoke invoke;
  invoke.command = std::move(command);
  invoke.payload = std::move(payload);
  invoke.window = Window(window_handle);
  invoke.webview_label = label;
  invoke.origin = std::move(caller);
  invoke.origin_text = origin_text;
  invoke.responder = Responder(sink);

  if (invoke.command.starts_with("plugin:")) {
    handle_core_command(std::move(invoke));
    return;
  }
  bool routed = app.handler && app.handler(invoke);
  if (!routed && invoke.responder.pending()) invoke.responder.reject(command_not_found(invoke.command));
}

// ---------------------------------------------------------------------------
// Replies

ReplySink::~ReplySink() {
  if (!request) return;
  WebKitURISchemeRequest* held = request;
  auto owner = app.lock();
  if (!owner) return;  // the process is ending; the request goes with it
  if (owner->on_ui_thread()) {
    if (!replied) finish_reply(held, origin, 400, to_json_text("command " + command + " ended without a reply"));
    g_object_unref(held);
  } else {
    owner->post([held] { g_object_unref(held); });
  }
}

void ReplySink::deliver(bool ok, std::string body) {
  if (replied.exchange(true)) return;
  auto owner = app.lock();
  if (!owner) return;
  WebKitURISchemeRequest* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto finish = [held, origin = origin, ok, body = std::move(body)] {
    finish_reply(held, origin, ok ? 200 : 400, body);
    g_object_unref(held);
  };
  if (owner->on_ui_thread())
    finish();
  else
    owner->post(std::move(finish));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Responder

Responder::Responder(std::shared_ptr<detail::ReplySink> sink) : sink_(std::move(sink)) {}
Responder::Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) {}
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (pending()) reject("command " + sink_->command + " ended without a reply");
    sink_ = std::move(other.sink_);
  }
  return *this;
}
Responder::~Responder() {
  if (pending()) reject("command " + sink_->command + " ended without a reply");
}

void Responder::resolve(nlohmann::json value) {
  if (sink_) sink_->deliver(true, detail::to_json_text(value));
}
void Responder::reject(std::string error) {
  if (sink_) sink_->deliver(false, detail::to_json_text(nlohmann::json(std::move(error))));
}
void Responder::reply(Result<nlohmann::json> result) {
  if (result)
    resolve(std::move(*result));
  else
    reject(std::move(result.error()));
}
bool Responder::pending() const noexcept { return sink_ && !sink_->replied; }

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

App Invoke::app() const { return window.app(); }

}  // namespace brimo::webview
