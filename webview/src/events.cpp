// Events: to the pages that listen (through the page API's listener registry)
// and to native listeners.
#include "internal.h"

namespace brimo::webview {

namespace detail {

// No indent, so the text is one line. Callers also pass plain strings, which convert to a JSON
// string and come out quoted. The replace handler matters because the library's default throws on
// invalid UTF-8.
std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

// The ranges are written out so the locale has no say; bytes of non-ASCII characters fail.
// "app/file:open-1" passes, "a.b" and "a b" do not.
bool valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string event_dispatch_script(std::string_view name, const nlohmann::json& payload) {
  return event_dispatch_script_text(name, to_json_text(payload));
}

// The leading `&&` test makes the script do nothing in a document without the page API. The name
// is quoted here, but `payload_text` is pasted as it stands, so it must be one complete JSON
// value.
std::string event_dispatch_script_text(std::string_view name, std::string_view payload_text) {
  // ASCII-only JSON is a valid JavaScript expression.
  return "window." + std::string(kPageApiGlobal) + "&&window." + std::string(kPageApiGlobal) +
         ".event.__dispatch(" + to_json_text(nlohmann::json(std::string(name))) + "," +
         std::string(payload_text) + ")";
}

void deliver_event_to_pages(AppState& app, std::string_view target, std::string_view name,
                            const std::string& payload_text) {
  // The shared pointers are copied under the lock and used after it, so the mutex is not held
  // while calling WebKit and each state outlives the loop.
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(app.windows_mu);
    for (auto& [label, w] : app.windows)
      if (target.empty() || label == target) windows.push_back(w);
  }
  std::string script;
  for (auto& w : windows) {
    if (!w->alive || !w->webview) continue;
    auto it = w->page_listeners.find(name);
    if (it == w->page_listeners.end() || it->second.empty()) continue;
    // Built at the first window that listens and reused for the rest; with no listening page it is
    // never built.
    if (script.empty()) script = event_dispatch_script_text(name, payload_text);
    webkit_web_view_evaluate_javascript(w->webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

namespace {

// `text` is the payload as pages receive it: the JSON text the caller gave
// (keeping its key order), or the payload serialized.
Status emit_impl(const std::shared_ptr<AppState>& app, std::string target, std::string_view name,
                 const nlohmann::json& payload, std::string text = {}) {
  if (!valid_event_name(name))
    return std::unexpected("invalid event name `" + std::string(name) +
                           "`: use letters, digits, '-', '/', ':' and '_' only");
  // Native listeners, on this thread.
  std::vector<std::pair<EventId, EventHandler>> natives;
  {
    // Handlers are copied out and run without the lock, because one that calls listen or unlisten
    // would otherwise block on this same mutex.
    std::lock_guard lock(app->listeners_mu);
    for (auto& [id, entry] : app->listeners)
      if (entry.first == name) natives.emplace_back(id, entry.second);
  }
  for (auto& [id, handler] : natives) handler(Event{std::string(name), payload, id});
  // Pages, on the UI thread.
  if (text.empty()) text = to_json_text(payload);
  // The task may run after the caller has returned, so it owns its strings and keeps the app state
  // alive.
  auto task = [app, target = std::move(target), name = std::string(name), text = std::move(text)] {
    deliver_event_to_pages(*app, target, name, text);
  };
  // Native listeners have already run by this point; the error only means the pages were not
  // reached.
  if (!app->run_or_post(std::move(task))) return std::unexpected(std::string(errors::kLoopGone));
  return {};
}

}  // namespace
}  // namespace detail

Status App::emit(std::string_view name, const nlohmann::json& payload) const {
  return detail::emit_impl(state_, {}, name, payload);
}

// Native listeners get the parsed value, pages the text itself. Empty text doesn't parse, so it
// never reaches emit_impl, where it would mean "serialize the payload".
Status App::emit_json_text(std::string_view name, std::string json_text) const {
  auto payload = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return std::unexpected(std::string("event payload is not JSON"));
  // Valid JSON text (valid UTF-8, checked by the parser) is a valid script
  // expression as it stands.
  return detail::emit_impl(state_, {}, name, payload, std::move(json_text));
}

Status App::emit_to(std::string_view target, std::string_view name, const nlohmann::json& payload) const {
  // An empty target means all windows further down, so it is refused here. Native listeners hear
  // the event whatever the target, and a label no window has is not an error.
  if (target.empty()) return std::unexpected(std::string("emit_to needs a window label"));
  return detail::emit_impl(state_, std::string(target), name, payload);
}

EventId App::listen(std::string name, EventHandler handler) const {
  // Ids start at 1 and rise; the map is ordered by id, so handlers run in the order of their ids.
  EventId id = state_->next_listener++;
  std::lock_guard lock(state_->listeners_mu);
  state_->listeners.emplace(id, std::make_pair(std::move(name), std::move(handler)));
  return id;
}

// An unknown id is ignored. An emit that has already copied its handlers may still call this one
// after the return.
void App::unlisten(EventId id) const {
  std::lock_guard lock(state_->listeners_mu);
  state_->listeners.erase(id);
}

}  // namespace brimo::webview
