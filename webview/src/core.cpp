// The framework's own commands, "plugin:<group>|<command>". They run on the
// UI thread after the access check.
#include <filesystem>

#include "brimo/webview/args.h"
#include "internal.h"

namespace brimo::webview::detail {

namespace {

using nlohmann::json;

// The page sees the whole command in the error: `key` is passed as invoke.command, so a menu call
// reads "plugin:menu|new is not supported on this platform".
Result<json> unsupported(const std::string& key) { return std::unexpected(key + " is not supported on this platform"); }

// The window a window/web-view getter is about: `label` when given, else
// the caller's.
Result<Window> target_window(const Invoke& invoke) {
  // Two layers to unwrap: the outer result fails when the argument can't be read as a string, the
  // inner optional is empty when it was not given. Hence `*label` tests for presence and `**label`
  // is the text.
  auto label = optional_arg<std::string>(invoke, "label");
  if (!label) return std::unexpected(label.error());
  if (!*label) return invoke.window;
  auto found = invoke.app().get_window(**label);
  if (!found) return std::unexpected("window not found: " + **label);
  return *found;
}

json size_json(const PhysicalSize& s) { return json{{"width", s.width}, {"height", s.height}}; }

// Listener registration and emitting for pages. The listener table is UI thread only, which holds
// here because core commands run on that thread.
Result<json> event_command(const std::string& cmd, Invoke& invoke) {
  App app = invoke.app();
  if (cmd == "listen") {
    auto event = required_arg<std::string>(invoke, "event");
    if (!event) return std::unexpected(event.error());
    auto handler = required_arg<std::uint64_t>(invoke, "handler");
    if (!handler) return std::unexpected(handler.error());
    // Checked before the insert, so a name that no emit would accept never gets an entry in the
    // table.
    if (!valid_event_name(*event)) return std::unexpected("invalid event name `" + *event + "`");
    auto state = invoke.window.state();
    // The page chooses the handler number and gets it back as the id to pass to unlisten as
    // `eventId`. The ids are a set, so registering the same number twice for one event keeps one
    // entry.
    if (state && state->alive) state->page_listeners[*event].insert(*handler);
    return json(*handler);
  }
  if (cmd == "unlisten") {
    auto event = required_arg<std::string>(invoke, "event");
    if (!event) return std::unexpected(event.error());
    auto id = required_arg<std::uint64_t>(invoke, "eventId");
    if (!id) return std::unexpected(id.error());
    auto state = invoke.window.state();
    // An unknown event or id is no error: the reply is null either way, so a page may unlisten
    // twice. Removing the last id also removes the event's entry, so the map holds no names
    // without listeners.
    if (state) {
      auto it = state->page_listeners.find(*event);
      if (it != state->page_listeners.end()) {
        it->second.erase(*id);
        if (it->second.empty()) state->page_listeners.erase(it);
      }
    }
    return json(nullptr);
  }
  if (cmd == "emit" || cmd == "emit_to") {
    // Stays empty for plain emit, which selects app.emit below. For emit_to the target may be a
    // bare label, "main", or an object carrying one, {"label": "main"}.
    std::string target;
    if (cmd == "emit_to") {
      auto t = required_arg<json>(invoke, "target");
      if (!t) return std::unexpected(t.error());
      if (t->is_string())
        target = t->get<std::string>();
      else if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
        target = (*t)["label"].get<std::string>();
      else
        return std::unexpected(invalid_args(invoke.command, "target", "expected a window label"));
    }
    auto event = required_arg<std::string>(invoke, "event");
    if (!event) return std::unexpected(event.error());
    auto payload = optional_arg<json>(invoke, "payload");
    if (!payload) return std::unexpected(payload.error());
    // A missing payload is sent as JSON null, so listeners receive a value in both cases. The
    // event name is not checked here: emit does it and its error is returned to the page.
    json value = payload->value_or(json(nullptr));
    Status sent = target.empty() ? app.emit(*event, value) : app.emit_to(target, *event, value);
    if (!sent) return std::unexpected(sent.error());
    return json(nullptr);
  }
  return unsupported(invoke.command);
}

Result<json> app_command(const std::string& cmd, Invoke& invoke) {
  const auto& ctx = invoke.app().context();
  if (cmd == "version") return json(ctx.package_info.version.to_string());
  if (cmd == "name") return json(ctx.package_info.name);
  if (cmd == "identifier") return json(ctx.config.identifier);
  if (cmd == "weft_version") return json(std::string(kWeftVersion));
  if (cmd == "bundle_type") return json(nullptr);  // not installed from a bundle format we know
  if (cmd == "supports_multiple_windows") return json(true);
  // Accepted with a null reply and no effect, so a page that calls them does not get an error.
  if (cmd == "register_listener" || cmd == "remove_listener") return json(nullptr);
  return unsupported(invoke.command);
}

// Turns a typed getter result into a command result: the value becomes JSON, and the error text
// passes through unchanged.
template <class T>
Result<json> as_json(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return json(*r);
}

// Getters for one window, plus the list of all windows. Those that touch GTK directly do so inside
// run_on_ui_wait, whose result can itself be an error. The lambdas capture by reference, so they
// rely on the call waiting until they have run.
Result<json> window_command(const std::string& cmd, Invoke& invoke) {
  App app = invoke.app();
  // Answered before the target is looked up, since the list is about no single window and needs no
  // `label`.
  if (cmd == "get_all_windows") {
    json labels = json::array();
    for (auto& w : app.windows()) labels.push_back(w.label());
    return labels;
  }
  auto target = target_window(invoke);
  if (!target) return std::unexpected(target.error());
  Window& w = *target;
  if (cmd == "inner_size" || cmd == "outer_size") {
    auto size = w.inner_size_physical();
    if (!size) return std::unexpected(size.error());
    return size_json(*size);
  }
  if (cmd == "scale_factor") return as_json(w.scale_factor());
  if (cmd == "title") return as_json(w.title());
  if (cmd == "is_maximized") return as_json(w.is_maximized());
  if (cmd == "is_fullscreen") return as_json(w.is_fullscreen());
  if (cmd == "is_decorated") return as_json(w.is_decorated());
  if (cmd == "is_visible") return as_json(w.is_visible());
  if (cmd == "is_focused") return as_json(w.is_focused());
  if (cmd == "is_minimized") {
    return as_json(app.run_on_ui_wait([&]() -> bool {
      auto s = w.state();
      // GTK gives a widget its GdkWindow only once it is realized. Until then, or when the window
      // is gone, the answer is false rather than an error.
      GdkWindow* g = s && s->window ? gtk_widget_get_window(s->window) : nullptr;
      return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    }));
  }
  if (cmd == "is_resizable" || cmd == "is_maximizable") {
    return as_json(app.run_on_ui_wait([&]() -> bool {
      auto s = w.state();
      return s && s->window && gtk_window_get_resizable(GTK_WINDOW(s->window));
    }));
  }
  if (cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled") return json(w.is_alive());
  if (cmd == "is_always_on_top") return json(false);
  if (cmd == "theme") {
    // GTK's setting is one for the whole process, so every window gets the same answer. The
    // variable must be a gboolean, because g_object_get writes through the pointer with that type.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    auto pos = app.run_on_ui_wait([&]() -> json {
      auto s = w.state();
      // Both stay 0 when there is no window, so the reply is then {"x": 0, "y": 0} and not an
      // error.
      int x = 0, y = 0;
      if (s && s->window) gtk_window_get_position(GTK_WINDOW(s->window), &x, &y);
      return json{{"x", x}, {"y", y}};
    });
    if (!pos) return std::unexpected(pos.error());
    return *pos;
  }
  if (cmd == "internal_toggle_maximize") {
    // The current state decides the direction: a maximized window is restored, any other is
    // maximized. If the state can't be read, nothing is changed.
    auto maximized = w.is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    Status done = *maximized ? w.unmaximize() : w.maximize();
    if (!done) return std::unexpected(done.error());
    return json(nullptr);
  }
  return unsupported(invoke.command);
}

Result<json> webview_command(const std::string& cmd, Invoke& invoke) {
  App app = invoke.app();
  if (cmd == "get_all_webviews") {
    json all = json::array();
    // A window holds one web view here, which goes by the window's own label, so both fields carry
    // the same text.
    for (auto& w : app.windows()) all.push_back(json{{"label", w.label()}, {"windowLabel", w.label()}});
    return all;
  }
  if (cmd == "webview_size") {
    auto target = target_window(invoke);
    if (!target) return std::unexpected(target.error());
    auto size = target->inner_size_physical();
    if (!size) return std::unexpected(size.error());
    return size_json(*size);
  }
  if (cmd == "webview_position") return json{{"x", 0}, {"y", 0}};
  return unsupported(invoke.command);
}

// Path helpers for pages. All but resolve work on the text alone and never look at the disk, so
// the paths need not exist and symbolic links are not followed.
Result<json> path_command(const std::string& cmd, Invoke& invoke) {
  namespace fs = std::filesystem;
  if (cmd == "join") {
    auto paths = required_arg<json>(invoke, "paths");
    if (!paths) return std::unexpected(paths.error());
    if (!paths->is_array()) return std::unexpected(invalid_args(invoke.command, "paths", "expected a sequence"));
    fs::path out;
    for (auto& p : *paths) {
      if (!p.is_string()) return std::unexpected(invalid_args(invoke.command, "paths", "expected strings"));
      // An absolute part replaces what came before it: "a", "b" gives "a/b", but "a", "/c" gives
      // "/c". An empty list gives an empty string.
      out /= p.get<std::string>();
    }
    return json(out.lexically_normal().string());
  }
  // Answered before `path` is read, so the page learns that the command is unsupported, not that
  // an argument is missing.
  if (cmd == "resolve_directory") return unsupported(invoke.command);
  auto path = required_arg<std::string>(invoke, "path");
  if (!path) return std::unexpected(path.error());
  fs::path p(*path);
  if (cmd == "normalize") return json(p.lexically_normal().string());
  if (cmd == "is_absolute") return json(p.is_absolute());
  // A trailing slash counts: "/a/b" gives "/a", while "/a/b/" gives "/a/b". A bare name such as
  // "b" gives an empty string.
  if (cmd == "dirname") return json(p.parent_path().string());
  if (cmd == "basename") {
    std::string name = p.filename().string();
    auto ext = optional_arg<std::string>(invoke, "ext");
    if (!ext) return std::unexpected(ext.error());
    // `ext` is compared as plain text, dot included: "report.txt" with ".txt" gives "report", with
    // "txt" it gives "report.". A suffix that doesn't match leaves the name whole.
    if (*ext && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    return json(name);
  }
  if (cmd == "extname") {
    // extension() keeps the dot, which substr(1) drops: "a.tar.gz" gives "gz". A name like
    // ".profile" has no extension and is an error, while "a." gives an empty string.
    std::string ext = p.extension().string();
    if (ext.empty()) return std::unexpected(std::string("path has no extension"));
    return json(ext.substr(1));
  }
  if (cmd == "resolve") {
    std::error_code ec;
    // A relative path is taken from the process's working directory; "." and ".." are then folded
    // by text.
    fs::path abs = fs::absolute(p, ec);
    if (ec) return std::unexpected(ec.message());
    return json(abs.lexically_normal().string());
  }
  return unsupported(invoke.command);
}

}  // namespace

// Splits the command, runs its group and sends the one reply at the end. "plugin:path|join" gives
// group "path" and command "join". The caller has already matched the "plugin:" prefix, which is
// what makes removing its length valid.
void handle_core_command(Invoke invoke) {
  // "plugin:<group>|<command>"
  std::string_view key = invoke.command;
  key.remove_prefix(std::string_view("plugin:").size());
  auto bar = key.find('|');
  if (bar == std::string_view::npos) {
    invoke.responder.reject(command_not_found(invoke.command));
    return;
  }
  std::string group(key.substr(0, bar));
  std::string cmd(key.substr(bar + 1));
  Result<json> result;
  if (group == "event")
    result = event_command(cmd, invoke);
  else if (group == "app")
    result = app_command(cmd, invoke);
  else if (group == "window")
    result = window_command(cmd, invoke);
  else if (group == "webview")
    result = webview_command(cmd, invoke);
  else if (group == "path")
    result = path_command(cmd, invoke);
  else if (group == "menu" || group == "tray" || group == "image" || group == "resources")
    result = unsupported(invoke.command);
  else
    result = std::unexpected(command_not_found(invoke.command));
  // A value resolves the call and an error rejects it, so group functions only return a result and
  // never touch the responder.
  invoke.responder.reply(std::move(result));
}

}  // namespace brimo::webview::detail
