/*
 * Static tables of the commands in the nine core groups, each group split into the commands its
 * default set grants and those it merely covers. core_groups() hands out the table as a span, and
 * acl_manifests() turns each entry into one manifest: both lists get an allow and a deny
 * permission per command, but only the first supplies the default set's members. Moving a name
 * between the lists therefore changes what is granted by default, not which permissions exist.
 */
#include "manifest_data.h"

#include "brimo/context/app_context.h"

namespace brimo::context::detail {
namespace {

// The stored order becomes the order of the default set's members: "version" gives "allow-version"
// first, "register_listener" gives "allow-register-listener" sixth.
constexpr std::string_view kAppDefault[] = {
    "version", "name", kFrameworkVersionCommand, "identifier", "bundle_type",
    "register_listener", "remove_listener", "supports_multiple_windows",
};
// A name belongs in one of the two lists: acl_manifests() joins them, and a name in both would
// still be granted, its second pair of permissions dropped by emplace.
constexpr std::string_view kAppOther[] = {
    "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility",
};

constexpr std::string_view kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageDefault[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view kMenuDefault[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon",
};

constexpr std::string_view kPathDefault[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
    "is_absolute",
};

constexpr std::string_view kResourcesDefault[] = {"close"};

// Names need to be unique only within a group: "set_icon" is granted here and in the menu group,
// yet stays outside the window group's default set.
constexpr std::string_view kTrayDefault[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};

constexpr std::string_view kWebviewDefault[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
};
constexpr std::string_view kWebviewOther[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
    "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_show",
};

constexpr std::string_view kWindowDefault[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
    "internal_toggle_maximize",
};
// Everything here changes a window's size, position, state, visibility or
// decorations, closes or creates a window, or drags one: never granted.
constexpr std::string_view kWindowOther[] = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize",
    "request_user_attention", "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
    "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
    "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "toggle_maximize", "unmaximize", "unminimize",
};

// The names must match those in kCoreDefaultOrder, which has another order: the "core" manifest
// refers to "core:window:default" by text alone. With an empty second list the default set allows
// every command of the group.
constexpr CoreGroup kGroups[] = {
    {"app", kAppDefault, kAppOther},
    {"event", kEventDefault, {}},
    {"image", kImageDefault, {}},
    {"menu", kMenuDefault, {}},
    {"path", kPathDefault, {}},
    {"resources", kResourcesDefault, {}},
    {"tray", kTrayDefault, {}},
    {"webview", kWebviewDefault, kWebviewOther},
    {"window", kWindowDefault, kWindowOther},
};

}  // namespace

// The span points at static storage, so it stays valid until the process ends.
std::span<const CoreGroup> core_groups() { return kGroups; }

}  // namespace brimo::context::detail
