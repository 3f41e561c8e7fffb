// Where both routes of a page call meet (the invoke endpoint, ipc.cpp, and
// the message channel, message_channel.cpp): the access check, the body
// parsed, then the framework's own commands or the invoke handler; and the
// one reply going back the way the call came.
#include "internal.h"

namespace brimo::webview {

namespace detail {

namespace {

// The largest body buffer kept for the next call (an update chunk is 87 KiB).
constexpr std::size_t kKeptBodyBuffer = std::size_t(4) << 20;

}  // namespace

void run_call(AppState& app, WindowState& window, Call call, std::unique_ptr<ReplyTarget> reply) {
  const std::string& label = window.label;
  if (auto refused = app.ctx.authority.capability.check(call.command, label, label, call.caller)) {
    reply->finish(false, to_json_text(*refused));
    return;
  }

  Payload payload;
  {
    const std::string_view body = call.body(app.body_buffer);
    if (call.bytes) {
      payload = Bytes(body.begin(), body.end());
    } else if (body.empty()) {
      payload = nlohmann::json::object();
    } else if (auto parsed = parse_call_body(body)) {
      payload = std::move(*parsed);
    } else {
      reply->finish(false, to_json_text("invalid JSON arguments for command " + call.command));
      return;
    }
    // The payload holds what it needs; an unusually large buffer is not kept.
    if (app.body_buffer.capacity() > kKeptBodyBuffer) std::string().swap(app.body_buffer);
  }

  auto sink = std::make_shared<ReplySink>();
  sink->app = app.weak_from_this();
  sink->command = call.command;
  sink->target = std::move(reply);

  std::shared_ptr<WindowState> window_handle;
  {
    std::lock_guard lock(app.windows_mu);
    auto it = app.windows.find(label);
    if (it != app.windows.end() && it->second.get() == &window) window_handle = it->second;
  }

  Invoke invoke;
  invoke.command = std::move(call.command);
  invoke.payload = std::move(payload);
  invoke.window = Window(window_handle);
  invoke.webview_label = label;
  invoke.origin = std::move(call.caller);
  invoke.origin_text = std::move(call.origin_text);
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

namespace {

// Runs `finish` on the UI thread: at once when already there, else queued.
// Without a loop (the process is ending) the target is left to go with the
// process: WebKit objects are not released off the UI thread.
void on_ui(const std::shared_ptr<AppState>& owner, std::unique_ptr<ReplyTarget> target, bool ok, std::string body) {
  if (owner->on_ui_thread()) {
    target->finish(ok, body);
    return;
  }
  ReplyTarget* held = target.release();
  bool posted = owner->post([held, ok, body = std::move(body)] {
    std::unique_ptr<ReplyTarget> target(held);
    target->finish(ok, body);
  });
  (void)posted;
}

}  // namespace

ReplySink::~ReplySink() {
  if (!target) return;
  auto owner = app.lock();
  if (!owner) {
    (void)target.release();  // the process is ending; the call goes with it
    return;
  }
  on_ui(owner, std::move(target), false, to_json_text("command " + command + " ended without a reply"));
}

void ReplySink::deliver(bool ok, std::string body) {
  if (replied.exchange(true)) return;
  auto owner = app.lock();
  if (!owner) {
    (void)target.release();
    return;
  }
  on_ui(owner, std::move(target), ok, std::move(body));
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
