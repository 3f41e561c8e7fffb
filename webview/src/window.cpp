// Windows: creation on the UI thread, the registry by label, operations
// carried to the UI thread, window events.
#include <cmath>

#include "brimo/url/url.h"
#include <tuple>

#include "internal.h"

namespace brimo::webview {

namespace detail {
namespace {

// The pointer is borrowed: the registry entry and the Window handles own the state. It is null
// once on_destroy has cleared the key, so the signal handlers below test it before use.
WindowState* state_of(gpointer widget) {
  return static_cast<WindowState*>(g_object_get_data(G_OBJECT(widget), kWindowKey));
}

// Handlers run synchronously on the calling thread. One that is added during an event lands in
// w.handlers, not in the copy, and first hears the next event.
void emit_window_event(WindowState& w, const WindowEvent& event) {
  // Handlers may register further handlers; iterate over a copy.
  auto handlers = w.handlers;
  for (auto& h : handlers)
    if (h) h(event);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (WindowState* w = state_of(widget)) emit_window_event(*w, {WindowEventKind::CloseRequested, w->focused, {}});
  return FALSE;  // let GTK destroy the window
}

// focused is updated before the event goes out, so a handler that reads the state agrees with the
// event. FALSE lets GTK's own focus handling run afterwards.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  if (WindowState* w = state_of(widget)) {
    w->focused = true;
    emit_window_event(*w, {WindowEventKind::Focused, true, {}});
  }
  return FALSE;
}

gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer) {
  if (WindowState* w = state_of(widget)) {
    w->focused = false;
    emit_window_event(*w, {WindowEventKind::Focused, false, {}});
  }
  return FALSE;
}

// Connected to the web view, not the window, so the size reported is the page area in logical
// pixels. A pending size is dropped only on an exact match: with 800x600 pending, an allocation of
// 800x580 leaves it in place for center().
void on_size_allocate(GtkWidget* widget, GdkRectangle* rect, gpointer) {
  if (WindowState* w = state_of(widget)) {
    if (w->pending_size && w->pending_size->first == rect->width && w->pending_size->second == rect->height)
      w->pending_size.reset();
    emit_window_event(*w, {WindowEventKind::Resized, w->focused, {double(rect->width), double(rect->height)}});
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // A new document has no listeners until its page registers them, and no
  // messages are taken from any document until the new one is announced.
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Commit is the moment the old document is really replaced. Clearing when a load starts would
    // cut off a page that stays on screen because the navigation failed.
    if (WindowState* w = state_of(view)) {
      w->page_listeners.clear();
      w->document_id.clear();
      w->document_origin.clear();
    }
  }
}

// Unlinks the state from the registry and the widgets. A repeated destroy signal finds no state
// and returns at once.
void on_destroy(GtkWidget* widget, gpointer) {
  WindowState* raw = state_of(widget);
  if (!raw) return;
  auto app = raw->app.lock();
  std::shared_ptr<WindowState> keep;
  bool last = false;
  if (app) {
    std::lock_guard lock(app->windows_mu);
    auto it = app->windows.find(raw->label);
    // The entry is removed only if it is this very window. The reference in `keep` is taken before
    // the erase, because the registry may hold the last one and raw is used down to the end of the
    // function.
    if (it != app->windows.end() && it->second.get() == raw) {
      keep = it->second;
      app->windows.erase(it);
    }
    // Read under the lock but acted on after it is released: the Destroyed handlers below run
    // unlocked, so they may take windows_mu themselves.
    last = app->windows.empty();
  }
  // Set before the event, so a Destroyed handler that calls an operation on this window gets the
  // window-closed error instead of reaching a dying widget.
  raw->alive = false;
  emit_window_event(*raw, {WindowEventKind::Destroyed, false, {}});
  // A handler that captured a Window holds a reference to this state, which in turn holds the
  // handler. Clearing the list breaks that cycle.
  raw->handlers.clear();
  // Signals that arrive during the rest of the teardown now find null in state_of. The null widget
  // pointers set below stop the operations still waiting in the UI queue.
  g_object_set_data(G_OBJECT(raw->window), kWindowKey, nullptr);
  if (raw->webview) g_object_set_data(G_OBJECT(raw->webview), kWindowKey, nullptr);
  raw->window = nullptr;
  raw->webview = nullptr;
  // The application ends when its last window has closed.
  if (app && last && !app->cleaned) quit_loop(*app, 0);
}

// The ranges are compared byte by byte, independent of the locale. Each byte of a non-ASCII UTF-8
// character falls outside them, so "main-2" passes and "café" does not.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Without a world name the script runs in the page's own world, and the two null lists leave it
// unrestricted by address. The caller owns the returned reference and drops it after adding the
// script, as the manager keeps its own.
WebKitUserScript* top_frame_script(const std::string& source) {
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

}  // namespace

// Must run on the UI thread. Every check that can fail comes before the first widget is made, so
// an error return leaves nothing to take down.
Result<Window> create_window_on_ui(const std::shared_ptr<AppState>& app, const WindowBuilder::Options& o) {
  if (!valid_label(o.label))
    return std::unexpected("invalid window label `" + o.label +
                           "`: use letters, digits, '-', '/', ':' and '_' only");
  std::string address;
  if (o.url.kind == WebviewUrl::Kind::App) {
    std::string path = o.url.value;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // "/docs/a.html" becomes "docs/a.html", while "" and "/" both become "index.html". The slash
    // is put back for the asset lookup and in the address.
    if (path.empty()) path = "index.html";
    if (!app->ctx.assets || !app->ctx.assets->get("/" + path))
      return std::unexpected("asset `" + path + "` not found");
    address = std::string(kPageScheme) + "://localhost/" + path;
  } else {
    auto parsed = url::parse(o.url.value);
    if (!parsed) return std::unexpected("invalid url `" + o.url.value + "`");
    // The address loaded is the parser's serialised form, not the caller's text.
    address = parsed->href();
  }

  auto w = std::make_shared<WindowState>();
  w->app = app;
  w->label = o.label;
  {
    // Lookup and insertion share one lock, so two windows cannot both claim a label. The entry
    // stays until on_destroy removes it, and from then on the label can be used again.
    std::lock_guard lock(app->windows_mu);
    if (app->windows.contains(o.label)) return std::unexpected(errors::duplicate_label(o.label));
    app->windows.emplace(o.label, w);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page API first, then the window's own script; both in the top frame
  // only, at document start, in every document.
  WebKitUserScript* api = top_frame_script(app->page_api_script);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  if (!o.initialization_script.empty()) {
    WebKitUserScript* init = top_frame_script(o.initialization_script);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  // Done before the view exists, so the very first document already gets the sender script. The
  // channel keeps only a weak reference to the state and does not prolong its life.
  attach_message_channel(content, w, *app);

  // Both properties can be set only at construction, hence g_object_new. The view takes its own
  // reference to the manager, and ours is released right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  w->webview = view;
  // Both widgets carry the pointer because signals arrive from either one. It must be set before
  // the handlers are connected, or they would find no state and drop their events.
  g_object_set_data(G_OBJECT(window), kWindowKey, w.get());
  g_object_set_data(G_OBJECT(view), kWindowKey, w.get());

  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(std::lround(o.inner_size.width)),
                              int(std::lround(o.inner_size.height)));
  if (o.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = int(std::lround(o.min_inner_size->width));
    geometry.min_height = int(std::lround(o.min_inner_size->height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Remembered so that set_inner_size can work out the size GTK will really grant.
    w->min_width = geometry.min_width;
    w->min_height = geometry.min_height;
  }
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  if (!o.focused) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  // Four bytes per pixel: a 32x32 icon needs at least 4096 bytes. The product starts as size_t so
  // that it is not computed in a narrower type. An empty 0x0 icon would pass the size test (0 >=
  // 0), which is why the width is tested too.
  if (app->ctx.default_window_icon.rgba.size() >= std::size_t(4) * app->ctx.default_window_icon.width *
                                                         app->ctx.default_window_icon.height &&
      app->ctx.default_window_icon.width > 0) {
    const auto& icon = app->ctx.default_window_icon;
    // The pixels are not copied: the pixbuf, which the window keeps, reads straight from the
    // context's icon. That buffer must stay unchanged for as long as the window has the icon.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Connected before anything is shown or loaded, so the first size, focus and load events are not
  // missed.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Until now the registry already lists the state, but fire() and ask() turn it away as closed,
  // so no operation meets a half-built window.
  w->alive = true;

  // Asked for before the window is shown, so it appears maximized instead of changing size in
  // view.
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show(GTK_WIDGET(view));
  if (o.visible) {
    gtk_widget_show(window);
    if (o.focused) {
      gtk_window_present(GTK_WINDOW(window));
      gtk_widget_grab_focus(GTK_WIDGET(view));
    }
  } else {
    // A hidden window still gets its GdkWindow. center() and has_state() look at it, and
    // gtk_window_close does nothing on an unrealized window.
    gtk_widget_realize(window);
  }
  webkit_web_view_load_uri(view, address.c_str());
  return Window(w);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Window

namespace {

using detail::WindowState;

// Runs `op` on the UI thread with a live window: at once on the UI thread
// (its status returned), else handed over (success once queued).
Status fire(const std::shared_ptr<WindowState>& w, std::function<void(WindowState&)> op) {
  if (!w) return std::unexpected(std::string("invalid window handle"));
  auto app = w->app.lock();
  if (!app) return std::unexpected(std::string(errors::kLoopGone));
  // An early answer only: the window may still close before a queued operation gets its turn, so
  // the queued lambda checks again.
  if (!w->alive) return std::unexpected(errors::window_closed(w->label));
  if (app->on_ui_thread()) {
    // On the UI thread the operation has taken effect by the time fire() returns, which is why the
    // phase must be checked here; elsewhere post() reports a loop that is gone.
    if (app->current_phase() == detail::LoopPhase::Gone) return std::unexpected(std::string(errors::kLoopGone));
    op(*w);
    return {};
  }
  // The lambda holds w by value, so the state outlives the wait in the queue. If the window has
  // closed by then, the operation is dropped silently, although the caller was already told it
  // succeeded.
  bool posted = app->post([w, op = std::move(op)] {
    if (w->alive && w->window) op(*w);
  });
  if (!posted) return std::unexpected(std::string(errors::kLoopGone));
  return {};
}

// Runs `op` on the UI thread and waits for its answer.
template <class T>
Result<T> ask(const std::shared_ptr<WindowState>& w, std::function<Result<T>(WindowState&)> op) {
  if (!w) return std::unexpected(std::string("invalid window handle"));
  auto app = w->app.lock();
  if (!app) return std::unexpected(std::string(errors::kLoopGone));
  App handle(app);
  // Capturing by reference relies on the wait: w and op live in this frame until the lambda has
  // run. Liveness is checked inside it, on the UI thread, so that the window cannot close between
  // the check and the operation.
  auto answer = handle.run_on_ui_wait([&]() -> Result<T> {
    if (!w->alive || !w->window) return std::unexpected(errors::window_closed(w->label));
    return op(*w);
  });
  // Two results are nested: the outer one fails when the lambda could not be run, the inner one
  // carries the value or error of the operation itself.
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

GtkWindow* gwin(WindowState& w) { return GTK_WINDOW(w.window); }

// Before the window is realized there is no GdkWindow, and the answer is false for whatever flag
// is asked.
bool has_state(WindowState& w, GdkWindowState flag) {
  GdkWindow* g = gtk_widget_get_window(w.window);
  return g && (gdk_window_get_state(g) & flag);
}

}  // namespace

Window::Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

// The static empty string gives a handle without state something to refer to. Otherwise the
// reference is valid only as long as the state is.
const std::string& Window::label() const {
  static const std::string none;
  return state_ ? state_->label : none;
}

App Window::app() const { return App(state_ ? state_->app.lock() : nullptr); }

bool Window::is_alive() const noexcept { return state_ && state_->alive; }

Status Window::show() const {
  return fire(state_, [](WindowState& w) { gtk_widget_show(w.window); });
}
Status Window::hide() const {
  return fire(state_, [](WindowState& w) { gtk_widget_hide(w.window); });
}
Status Window::set_focus() const {
  return fire(state_, [](WindowState& w) {
    gtk_window_present(gwin(w));
    if (w.webview) gtk_widget_grab_focus(GTK_WIDGET(w.webview));
  });
}
// Goes the way of the user's close button: delete-event, so CloseRequested is emitted first, then
// destruction and on_destroy.
Status Window::close() const {
  return fire(state_, [](WindowState& w) { gtk_window_close(gwin(w)); });
}
Status Window::set_inner_size(LogicalSize size) const {
  return fire(state_, [size](WindowState& w) {
    // GTK accepts only positive sizes, so 0 or 0.3 becomes 1.
    const int width = std::max(1, int(std::lround(size.width)));
    const int height = std::max(1, int(std::lround(size.height)));
    // Records the size after the minimum is applied, while the resize gets the raw request and GTK
    // applies the hint. With a minimum of 400x100, a request for 300x200 is recorded as 400x200.
    w.pending_size = std::make_pair(std::max(width, w.min_width), std::max(height, w.min_height));
    gtk_window_resize(gwin(w), width, height);
  });
}
Status Window::set_min_inner_size(std::optional<LogicalSize> size) const {
  return fire(state_, [size](WindowState& w) {
    GdkGeometry geometry{};
    if (size) {
      geometry.min_width = int(std::lround(size->width));
      geometry.min_height = int(std::lround(size->height));
    }
    // Without a size the zeroed geometry resets the remembered minimum to 0x0, and the empty hint
    // mask below lifts the limit in GTK.
    w.min_width = geometry.min_width;
    w.min_height = geometry.min_height;
    gtk_window_set_geometry_hints(gwin(w), nullptr, &geometry, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
  });
}
Status Window::center() const {
  return fire(state_, [](WindowState& w) {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* g = gtk_widget_get_window(w.window);
    // An unrealized window is on no monitor yet, so the primary one is taken. A display need not
    // have a primary monitor; then the first one serves, and with none at all the call does
    // nothing.
    GdkMonitor* monitor = g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // A resize asked for just before may not have been carried out yet:
    // centre the size the window is going to have.
    int width = 0, height = 0;
    if (w.pending_size) {
      std::tie(width, height) = *w.pending_size;
    } else {
      gtk_window_get_size(gwin(w), &width, &height);
    }
    // A window larger than the work area (the window manager may refuse the
    // size) keeps its top-left corner inside it.
    gtk_window_move(gwin(w), area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  });
}
Status Window::maximize() const {
  return fire(state_, [](WindowState& w) { gtk_window_maximize(gwin(w)); });
}
Status Window::unmaximize() const {
  return fire(state_, [](WindowState& w) { gtk_window_unmaximize(gwin(w)); });
}
Status Window::set_fullscreen(bool on) const {
  return fire(state_, [on](WindowState& w) {
    if (on)
      gtk_window_fullscreen(gwin(w));
    else
      gtk_window_unfullscreen(gwin(w));
  });
}
Status Window::set_decorations(bool on) const {
  return fire(state_, [on](WindowState& w) { gtk_window_set_decorated(gwin(w), on); });
}
Status Window::set_title(std::string title) const {
  return fire(state_, [title = std::move(title)](WindowState& w) { gtk_window_set_title(gwin(w), title.c_str()); });
}
Status Window::navigate(const url::Url& url) const { return navigate(url.href()); }
Status Window::navigate(std::string text) const {
  // Parsed on the caller's thread, so a bad address is reported at once even when the load itself
  // is only queued.
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected("invalid url `" + text + "`");
  return fire(state_, [href = parsed->href()](WindowState& w) {
    if (w.webview) webkit_web_view_load_uri(w.webview, href.c_str());
  });
}
// No callback is passed: the script's value and any exception it throws are discarded, and success
// says only that the script was handed over or queued.
Status Window::eval(std::string script) const {
  return fire(state_, [script = std::move(script)](WindowState& w) {
    if (w.webview)
      webkit_web_view_evaluate_javascript(w.webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
}
Status Window::clear_all_browsing_data() const {
  return fire(state_, [](WindowState& w) {
    auto app = w.app.lock();
    if (!app || !app->data_manager) return;
    // A time span of 0 means data of any age. The data manager belongs to the application, so the
    // other windows' data goes too. The clearing is asynchronous and may still be under way when
    // the operation returns.
    webkit_website_data_manager_clear(app->data_manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  });
}

Result<url::Url> Window::url() const {
  auto text = url_text();
  if (!text) return std::unexpected(text.error());
  auto parsed = url::parse(*text);
  if (!parsed) return std::unexpected("the web view's address `" + *text + "` does not parse");
  return *parsed;
}

Result<std::string> Window::url_text() const {
  return ask<std::string>(state_, [](WindowState& w) -> Result<std::string> {
    // The view has no address before its first load; "about:blank" stands in, which url() can
    // parse.
    const char* uri = w.webview ? webkit_web_view_get_uri(w.webview) : nullptr;
    return std::string(uri ? uri : "about:blank");
  });
}

Result<LogicalSize> Window::inner_size() const {
  return ask<LogicalSize>(state_, [](WindowState& w) -> Result<LogicalSize> {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.webview), &a);
    // Before its first layout the view's allocation is a 1x1 placeholder, so the window's own size
    // is reported instead.
    if (!gtk_widget_get_realized(GTK_WIDGET(w.webview)) || a.width <= 1) {
      int width = 0, height = 0;
      gtk_window_get_size(gwin(w), &width, &height);
      return LogicalSize{double(width), double(height)};
    }
    return LogicalSize{double(a.width), double(a.height)};
  });
}

// Size and scale come from two separate trips to the UI thread, so a change between them can mix
// old and new values. A view of 800x600 at scale 2 gives 1600x1200.
Result<PhysicalSize> Window::inner_size_physical() const {
  auto logical = inner_size();
  if (!logical) return std::unexpected(logical.error());
  auto scale = scale_factor();
  if (!scale) return std::unexpected(scale.error());
  return PhysicalSize{std::uint32_t(std::lround(logical->width * *scale)),
                      std::uint32_t(std::lround(logical->height * *scale))};
}

Result<double> Window::scale_factor() const {
  return ask<double>(state_, [](WindowState& w) -> Result<double> { return double(gtk_widget_get_scale_factor(w.window)); });
}
Result<std::string> Window::title() const {
  return ask<std::string>(state_, [](WindowState& w) -> Result<std::string> {
    const char* t = gtk_window_get_title(gwin(w));
    return std::string(t ? t : "");
  });
}
Result<bool> Window::is_maximized() const {
  return ask<bool>(state_, [](WindowState& w) -> Result<bool> { return bool(gtk_window_is_maximized(gwin(w))); });
}
Result<bool> Window::is_fullscreen() const {
  return ask<bool>(state_, [](WindowState& w) -> Result<bool> { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
}
Result<bool> Window::is_decorated() const {
  return ask<bool>(state_, [](WindowState& w) -> Result<bool> { return bool(gtk_window_get_decorated(gwin(w))); });
}
// This is the widget's shown flag: a minimized or fully covered window still counts as visible.
Result<bool> Window::is_visible() const {
  return ask<bool>(state_, [](WindowState& w) -> Result<bool> { return bool(gtk_widget_get_visible(w.window)); });
}
// Asks GTK directly instead of reading the focused field, which follows the focus events.
Result<bool> Window::is_focused() const {
  return ask<bool>(state_, [](WindowState& w) -> Result<bool> { return bool(gtk_window_is_active(gwin(w))); });
}

// The list is changed on the UI thread, where the events are emitted, so it needs no lock. Earlier
// events are not replayed.
Status Window::on_window_event(WindowEventHandler handler) const {
  return fire(state_, [handler = std::move(handler)](WindowState& w) { w.handlers.push_back(handler); });
}

// From another thread, fn runs after this call has returned, or not at all if the window closes
// first. Whatever it captures must live that long.
Status Window::with_webview(std::function<void(WebKitWebView*)> fn) const {
  return fire(state_, [fn = std::move(fn)](WindowState& w) {
    if (w.webview) fn(w.webview);
  });
}

// The pointer is borrowed, with no reference added, and on_destroy ends its use. Off the UI thread
// the result is null, the same as for a closed window.
WebKitWebView* Window::native_webview() const {
  if (!state_ || !state_->alive) return nullptr;
  auto app = state_->app.lock();
  if (!app || !app->on_ui_thread()) return nullptr;
  return state_->webview;
}

// ---------------------------------------------------------------------------
// WindowBuilder

WindowBuilder::WindowBuilder(App app, std::string label, WebviewUrl url) : app_(app.state_ptr()) {
  options_.label = std::move(label);
  options_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  options_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  options_.inner_size = {width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  options_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::maximized(bool on) {
  options_.maximized = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
  options_.visible = on;
  return *this;
}
WindowBuilder& WindowBuilder::focused(bool on) {
  options_.focused = on;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
  options_.decorations = on;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
  options_.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  options_.initialization_script = std::move(script);
  return *this;
}

// The builder is left unchanged, so it can build again, but the same label is refused while the
// earlier window is open. Options are read on the UI thread through references, which hold because
// this call waits.
Result<Window> WindowBuilder::build() const {
  if (!app_) return std::unexpected(std::string("invalid application handle"));
  App app(app_);
  auto made = app.run_on_ui_wait([&] { return detail::create_window_on_ui(app_, options_); });
  if (!made) return std::unexpected(made.error());
  return std::move(*made);
}

}  // namespace brimo::webview
