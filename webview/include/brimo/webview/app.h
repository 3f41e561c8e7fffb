// The application: built from the application context, an invoke handler and
// a setup hook; owns the event loop (on the thread that built it, the UI
// thread), the registry of windows by label, managed state, events to pages
// and native listeners, and the exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brimo/context/app_context.h"
#include "brimo/webview/invoke.h"
#include "brimo/webview/result.h"
#include "brimo/webview/window.h"

namespace brimo::webview {

// The framework's own version (answer of "plugin:app|weft_version").
inline constexpr std::string_view kWeftVersion = "0.3.0";

// The page API global that the framework's page script defines.
inline constexpr std::string_view kPageApiGlobal = "__WEFT__";

// A native event listener's registration.
using EventId = std::uint64_t;

struct Event {
  std::string name;
  nlohmann::json payload;
  EventId id = 0;  // the listener the event is delivered to
};

using EventHandler = std::function<void(const Event&)>;

// A thread-safe handle of the application; copies refer to the same one.
class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<detail::AppState> state);

  bool valid() const noexcept { return state_ != nullptr; }

  // Runs the event loop on the UI thread until the application exits; the
  // setup hook runs on its first turn. Returns the exit status: 0 after the
  // last window closed, or the status of an exit request. The exit clean-up
  // has run when it returns; the caller ends the process with the status.
  int run();

  // Asks the loop to exit with `status` (any thread). When the loop is
  // already gone (or was never run), runs the exit clean-up on this thread
  // and ends the process with `status` at once.
  void request_exit(int status) const;

  // The exit clean-up (closes the remaining windows, flushes the standard
  // streams). Safe to call more than once.
  void cleanup_before_exit() const;

  // True while the loop runs.
  bool loop_running() const noexcept;

  // The context the framework was built from.
  const context::AppContext& context() const;

  // Does the web engine's one-time set-up for the first web view now (a web
  // view of the app's web context is made and dropped), so that the first
  // window's web view is made quickly later: for the UI thread to do while
  // it waits for something else. Nothing is loaded or shown. Once per app;
  // on any other thread, or after the first window, it does nothing.
  void warm_up_web_views() const;

  // The per-run invoke key (32 lowercase hex digits). Only for tests that
  // must forge or copy a call.
  const std::string& invoke_key() const;

  // --- windows -----------------------------------------------------------
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // --- managed state -----------------------------------------------------
  // Registers process-wide state under its type; false (and the old value
  // kept) when state of that type is already there. The state must be safe to
  // use from several threads itself (it is shared, not copied).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T, class... A>
  bool manage_new(A&&... args) const {
    return manage<T>(std::make_shared<T>(std::forward<A>(args)...));
  }
  // The registered state of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // --- UI thread ---------------------------------------------------------
  // True on the thread that built the app.
  bool is_ui_thread() const noexcept;
  // Runs `fn` on the UI thread: at once when called there, else queued
  // (calls from one thread run in their order). Error when the loop is gone.
  Status run_on_ui(std::move_only_function<void()> fn) const;
  // Runs `fn` on the UI thread and waits for its result (at once on the UI
  // thread itself, which never waits for a worker). Error when the loop is
  // gone before `fn` ran.
  template <class F>
  auto run_on_ui_wait(F fn) const -> Result<std::invoke_result_t<F>>;

  // --- events ------------------------------------------------------------
  // Sends an event to every page that listens to `name` and to every native
  // listener of it. Names: letters, digits, '-', '/', ':' and '_'.
  Status emit(std::string_view name, const nlohmann::json& payload) const;
  // The same with a payload given as JSON text, which pages receive as it
  // stands (its key order kept). Error when the text is not JSON.
  Status emit_json_text(std::string_view name, std::string json_text) const;
  // Only to the pages of the window labelled `target` (and native listeners).
  Status emit_to(std::string_view target, std::string_view name, const nlohmann::json& payload) const;
  // Native listeners; handlers run on the thread that emits.
  EventId listen(std::string name, EventHandler handler) const;
  void unlisten(EventId id) const;

  std::shared_ptr<detail::AppState> state_ptr() const noexcept { return state_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  bool wait_on_ui(std::function<void()> fn) const;  // false: loop gone before it ran

  std::shared_ptr<detail::AppState> state_;
};

// The setup hook: runs once on the loop's first turn, before any window
// exists. An error ends the process with
// "Failed to setup app: error encountered during setup hook: <text>".
using SetupHook = std::function<Status(App& app)>;

class AppBuilder {
 public:
  // Makes the per-run invoke key (128 random bits from getrandom).
  AppBuilder();

  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);

  // Initializes GTK on this thread (which becomes the UI thread), the web
  // context with its persistent data manager and our URI schemes. Errors:
  // no display, a second app in the process.
  Result<App> build(context::AppContext context);

 private:
  std::string key_;
  InvokeHandler handler_;
  SetupHook setup_;
};

// ---------------------------------------------------------------------------

template <class F>
auto App::run_on_ui_wait(F fn) const -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    if (!wait_on_ui([&] { fn(); })) return std::unexpected(std::string(errors::kLoopGone));
    return {};
  } else {
    std::optional<R> out;
    if (!wait_on_ui([&] { out.emplace(fn()); })) return std::unexpected(std::string(errors::kLoopGone));
    return std::move(*out);
  }
}

}  // namespace brimo::webview
