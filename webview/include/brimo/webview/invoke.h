// One page command as the framework hands it to the invoke handler, and the
// one-shot channel that answers it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brimo/context/app_context.h"
#include "brimo/webview/result.h"
#include "brimo/webview/window.h"

namespace brimo::webview {

class App;

namespace detail {
struct ReplySink;
}

// The body the page sent: a JSON value (normally an object) or, when the page
// passed an ArrayBuffer / typed array, its raw bytes.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;

// The one-shot reply channel of a call. Exactly one reply reaches the page:
// the first resolve/reject wins, later ones are ignored. It may be used (and
// moved) on any thread; a reply made off the UI thread is carried to the UI
// thread and delivered there, so a page gets its replies in the order the
// commands finish. A responder destroyed without having replied answers the
// page with the error "command <name> ended without a reply".
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ReplySink> sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Success: the value, serialized as JSON, resolves the page's promise.
  void resolve(nlohmann::json value);
  // Failure: the text, as a JSON string, rejects the page's promise.
  void reject(std::string error);
  // Either of the two.
  void reply(Result<nlohmann::json> result);

  // True while this responder can still answer (not moved from, no reply yet).
  bool pending() const noexcept;

 private:
  std::shared_ptr<detail::ReplySink> sink_;
};

// One call of a page command. Movable (an asynchronous command moves the whole
// invoke into its task); everything in it may be used on any thread.
struct Invoke {
  // The command key as the page wrote it ("tts_speak"), compared byte for byte.
  std::string command;
  // The arguments.
  Payload payload = nlohmann::json::object();
  // The calling window and its web view (every web view of this framework is
  // the single web view of its window, so both labels are the same).
  Window window;
  std::string webview_label;
  // Who called: Local for our own embedded pages, else Remote with the
  // scheme and host of the request's Origin (set by the web engine, never by
  // the page).
  context::CallerOrigin origin;
  // The serialized origin ("https://panel.brimo.test", "weft://localhost").
  std::string origin_text;
  // The reply channel.
  Responder responder;

  // The application the call belongs to.
  App app() const;
};

// The invoke handler (the shell's dispatcher). Called on the UI thread for
// every own (non-"plugin:") command that passed the access check. Returns
// true when it routes the name (it then answers now or later through
// invoke.responder); false for a name it does not route: the framework then
// answers "Command <name> not found".
using InvokeHandler = std::function<bool(Invoke& invoke)>;

// "Command <name> not found"
std::string command_not_found(std::string_view name);

}  // namespace brimo::webview
