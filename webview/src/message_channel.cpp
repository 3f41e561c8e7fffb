// The message channel: the route of the page API's calls when the page
// cannot reach the invoke endpoint (its Content-Security-Policy leaves our
// scheme out). The sender script runs in our own script world, in the top
// frame only, and posts to the message handler registered in that world
// alone: page scripts and frames never see the handler.
//
// Messages:
//   {kind: "document", document, origin}  a document starts (or comes back
//       from the back/forward cache): its id, made in our world, and its
//       origin as our world sees it.
//   {kind: "call", document, callback, error, command, type, body, key}
//       body: the JSON text, or with the type application/octet-stream the
//       page's bytes in base64 (a message carries no ArrayBuffer).
// A call with a wrong key, or from a document other than the one last
// announced, gets no reply and nothing of it is kept. Otherwise the caller
// is the window and the announced origin, and the call goes where the
// endpoint's calls go (call.cpp). The reply is a string: "+" or "-" (value
// or error) followed by the JSON text.
#include <cstring>
#include <optional>

#include "internal.h"

namespace brimo::webview::detail {

namespace {

// The answer to one message.
class MessageReply final : public ReplyTarget {
 public:
  MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~MessageReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  void finish(bool ok, std::string_view body) override {
    std::string text;
    text.reserve(body.size() + 1);
    text += ok ? '+' : '-';
    text += body;  // JSON text of ours: ASCII, no NUL
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

JSCValue* member(JSCValue* object, const char* name) { return jsc_value_object_get_property(object, name); }

std::optional<std::string> string_member(JSCValue* object, const char* name) {
  JSCValue* value = member(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

// The body of a call, text the sender made: JSON, or the page's bytes in
// base64 (`bytes`). Read into `buffer`.
std::string_view body_member(JSCValue* message, bool bytes, std::string& buffer) {
  JSCValue* value = member(message, "body");
  buffer.clear();
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) {
      gsize size = std::strlen(text);
      if (bytes) g_base64_decode_inplace(text, &size);
      buffer.assign(text, size);
    }
    g_free(text);
  }
  g_object_unref(value);
  return buffer;
}

void on_call(AppState& app, WindowState& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto key = string_member(message, "key");
  if (!key || !key_matches(*key, app.key)) return;
  auto document = string_member(message, "document");
  if (!document || window.document_id.empty() || *document != window.document_id) return;
  auto command = string_member(message, "command");
  auto type = string_member(message, "type");
  if (!command || !type) return;

  Call call;
  call.command = std::move(*command);
  call.caller = derive_origin(window.document_origin);
  call.origin_text = window.document_origin;
  call.bytes = type->starts_with("application/octet-stream");
  call.body = [message, bytes = call.bytes](std::string& buffer) { return body_member(message, bytes, buffer); };
  run_call(app, window, std::move(call), std::make_unique<MessageReply>(reply, jsc_value_get_context(message)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  // Whatever is not answered here gets the automatic empty reply, which the
  // sender passes on as no reply.
  auto window = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
  if (!window || !window->alive || !jsc_value_is_object(message)) return TRUE;
  auto app = window->app.lock();
  if (!app) return TRUE;
  auto kind = string_member(message, "kind");
  if (kind == "call") {
    on_call(*app, *window, message, reply);
  } else if (kind == "document") {
    auto document = string_member(message, "document");
    auto origin = string_member(message, "origin");
    if (document && !document->empty() && origin) {
      window->document_id = std::move(*document);
      window->document_origin = std::move(*origin);
    }
  }
  return TRUE;
}

}  // namespace

void attach_message_channel(WebKitUserContentManager* content, const std::shared_ptr<WindowState>& window,
                            const AppState& app) {
  const std::string world(kSenderWorld), name(kMessageHandler);
  // Connected before the handler is registered, so no message is missed.
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_message),
      new std::weak_ptr<WindowState>(window),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowState>*>(data); }, GConnectFlags(0));
  // A fresh manager has no handler of that name yet; were it refused, the
  // window would go without the channel (and its pages with the endpoint).
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), world.c_str()))
    return;
  WebKitUserScript* sender =
      webkit_user_script_new_for_world(app.sender_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, sender);
  webkit_user_script_unref(sender);
}

}  // namespace brimo::webview::detail
