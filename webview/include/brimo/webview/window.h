// Windows by label, each with one web view, and the window builder.
// Every operation may be called from any thread: on the UI thread it runs at
// once; from another thread it is carried to the UI thread (in the order of
// the calls). Operations that answer something (address, sizes, flags, window
// creation) wait for the answer; the others return once handed over. An
// operation on a closed window, or after the event loop has ended, returns an
// error text instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brimo/url/url.h"
#include "brimo/webview/result.h"

extern "C" {
typedef struct _WebKitWebView WebKitWebView;
}

namespace brimo::webview {

class App;

namespace detail {
struct AppState;
struct WindowState;
}

// Logical units (device-independent pixels).
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// Device pixels (logical size times the scale factor).
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// What a window's web view loads first.
struct WebviewUrl {
  enum class Kind {
    App,       // a page of the embedded asset set, served under our local scheme
    External,  // an absolute address, loaded as the top frame
  };
  Kind kind = Kind::App;
  std::string value;  // App: asset path ("index.html"); External: the address text

  static WebviewUrl app(std::string path = "index.html") { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string href) { return {Kind::External, std::move(href)}; }
};

enum class WindowEventKind {
  Focused,         // `focused` tells gained (true) or lost (false)
  Resized,         // `size`: the new inner size
  CloseRequested,  // the user or close() asked the window to close
  Destroyed,       // the window is gone
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Focused;
  bool focused = false;
  LogicalSize size;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// A thread-safe handle of one window. Copies refer to the same window; a
// handle outlives its window (its operations then fail).
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowState> state);

  bool valid() const noexcept { return state_ != nullptr; }
  const std::string& label() const;
  App app() const;
  // False once the window has been destroyed.
  bool is_alive() const noexcept;

  // Fire-and-forget operations.
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  // Asks the window to close, as the close button does (the window then emits
  // CloseRequested and is destroyed).
  Status close() const;
  Status set_inner_size(LogicalSize size) const;
  Status set_min_inner_size(std::optional<LogicalSize> size) const;
  Status center() const;
  Status maximize() const;
  Status unmaximize() const;
  Status set_fullscreen(bool on) const;
  Status set_decorations(bool on) const;
  Status set_title(std::string title) const;
  // Loads an address as the top frame.
  Status navigate(const url::Url& url) const;
  Status navigate(std::string href) const;
  Status eval(std::string script) const;
  // Clears everything the web data manager stores (cookies, caches, storage
  // of every kind) for every site.
  Status clear_all_browsing_data() const;

  // Operations that wait for their answer.
  Result<url::Url> url() const;     // the web view's current address, parsed
  Result<std::string> url_text() const;
  Result<LogicalSize> inner_size() const;
  Result<PhysicalSize> inner_size_physical() const;
  Result<double> scale_factor() const;
  Result<std::string> title() const;
  Result<bool> is_maximized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_decorated() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;

  // Registers a handler for this window's events (run on the UI thread). The
  // registration travels through the event loop when made on another thread.
  Status on_window_event(WindowEventHandler handler) const;

  // Runs `fn` with the native web view on the UI thread: at once when called
  // there, else handed over (fire-and-forget).
  Status with_webview(std::function<void(WebKitWebView*)> fn) const;
  // The native web view; UI thread only; nullptr when the window is gone.
  WebKitWebView* native_webview() const;

  friend bool operator==(const Window& a, const Window& b) noexcept { return a.state_ == b.state_; }

  std::shared_ptr<detail::WindowState> state() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::WindowState> state_;
};

// Builds a window with one web view. build() may be called on any thread;
// from another thread it waits until the UI thread has created the window.
class WindowBuilder {
 public:
  WindowBuilder(App app, std::string label, WebviewUrl url);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& maximized(bool on);
  WindowBuilder& visible(bool on);       // default true
  WindowBuilder& focused(bool on);       // default true: the window and its web view
  WindowBuilder& decorations(bool on);   // default true
  WindowBuilder& resizable(bool on);     // default true
  // The window's initialization script: runs at document start in the top
  // frame of every document, after the framework's page API script.
  WindowBuilder& initialization_script(std::string script);

  // Errors: the label is empty or already used ("a window with the label
  // `main` already exists"), the address does not parse, the asset is not
  // in the asset set, the event loop is gone.
  Result<Window> build() const;

  struct Options {
    std::string label;
    WebviewUrl url;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool resizable = true;
    std::string initialization_script;
  };

 private:
  std::shared_ptr<detail::AppState> app_;
  Options options_;
};

}  // namespace brimo::webview
