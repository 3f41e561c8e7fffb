/*
 * Pins the contents of the permission manifests that acl_manifests() returns: which manifests
 * exist, which commands they can allow or deny, and which permissions their default sets hold. The
 * tests read one shared constant object, so they do not depend on each other's order. Commands are
 * written here with underscores and permission identifiers with hyphens; two small helpers turn
 * the first form into the second. Counts, the naming rule, the default sets and the commands
 * outside them are checked separately, so adding a command to a group fails more than one test.
 */
#include "brimo/context/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace brimo::context {
namespace {

// Takes its argument by value because the replacement works in place: "set_app_theme" becomes
// "set-app-theme" and the caller's string stays as it was.
std::string kebab(std::string c) {
  std::ranges::replace(c, '_', '-');
  return c;
}

// Keeps the order of the list, since callers compare the result with a default set element by
// element; {"emit", "emit_to"} gives "allow-emit", "allow-emit-to".
std::vector<std::string> allow_ids(std::initializer_list<std::string_view> commands) {
  std::vector<std::string> out;
  for (auto c : commands) out.push_back("allow-" + kebab(std::string(c)));
  return out;
}

const Manifests& manifests() {
  // Built on the first call and kept for the whole run, so the references that tests take into it
  // stay valid.
  static const Manifests m = acl_manifests();
  return m;
}

// Keys are collected in iteration order, so the comparison covers both names and sorting. By byte
// value '_' comes before 'c', which puts "__app-acl__" first, and "core" precedes the longer keys
// that start with it.
TEST(Manifests, ElevenInKeyOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : manifests()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview",
                                            "core:window"}));
}

TEST(Manifests, SizesPerManifest) {
  struct Size {
    std::string_view key;
    std::size_t permissions;
    // nullopt means that the manifest has no default set at all, which is not the same as a
    // default set with zero members.
    std::optional<std::size_t> default_members;
  };
  // A command accounts for two permissions, one allow and one deny: the 30 in "core:app" stand for
  // 15 commands, 8 of them in the default set. "core" has no commands of its own, only a set of 9
  // members.
  const Size sizes[] = {
      {"__app-acl__", 40, std::nullopt}, {"core", 0, 9},          {"core:app", 30, 8},
      {"core:event", 8, 4},              {"core:image", 10, 5},   {"core:menu", 44, 22},
      {"core:path", 16, 8},              {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4},           {"core:window", 156, 28},
  };
  std::size_t total = 0;
  for (const Size& s : sizes) {
    const auto it = manifests().find(s.key);
    // Ends the test for a missing key before the iterator is dereferenced below.
    ASSERT_NE(it, manifests().end()) << s.key;
    const PermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), s.permissions) << s.key;
    // Both sides have to agree before the block below reads *s.default_members, which holds a
    // value only if the row gives a count.
    ASSERT_EQ(m.default_set.has_value(), s.default_members.has_value()) << s.key;
    if (m.default_set) {
      EXPECT_EQ(m.default_set->members.size(), *s.default_members) << s.key;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
    }
    EXPECT_TRUE(m.named_sets.empty()) << s.key;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << s.key;
    total += m.permissions.size();
  }
  // The rows add up to the same 366 that the naming test counts over the whole container, so a
  // manifest with permissions but no row here would make the two differ.
  EXPECT_EQ(total, 366u);
}

// Every permission is "allow-"/"deny-" + the command with '_' as '-', naming
// exactly that one command on its own side; each command has both; all
// "allow-" keys come before all "deny-" keys.
TEST(Manifests, FormationRuleHoldsForEveryPermission) {
  std::size_t checked = 0;
  for (const auto& [key, m] : manifests()) {
    std::set<std::string> allowed_cmds, denied_cmds;
    // Starts anew for each manifest. Keys sorted by byte value satisfy the order by themselves, as
    // 'a' comes before 'd'.
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(id, p.identifier);
      const bool allow = id.starts_with("allow-");
      // Fatal, because the prefix length cut off below is right only for these two prefixes.
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      if (allow) {
        EXPECT_FALSE(seen_deny) << "allow- after deny-";
      } else {
        seen_deny = true;
      }
      // Drops 6 characters for "allow-" or 5 for "deny-": "deny-app-hide" leaves "app-hide", which
      // then becomes "app_hide".
      std::string command = id.substr(allow ? 6 : 5);
      // An underscore in the identifier would pass through the reverse replacement unnoticed, so
      // it is ruled out first.
      EXPECT_EQ(command.find('_'), std::string::npos);
      std::ranges::replace(command, '-', '_');
      const auto& own_side = allow ? p.allowed : p.denied;
      const auto& other_side = allow ? p.denied : p.allowed;
      EXPECT_EQ(own_side, std::vector<std::string>{command});
      EXPECT_TRUE(other_side.empty());
      (allow ? allowed_cmds : denied_cmds).insert(command);
      ++checked;
    }
    // Both sets hold plain command names, so equality means that no command has an allow
    // permission without its deny twin, or the reverse.
    EXPECT_EQ(allowed_cmds, denied_cmds) << key;
  }
  EXPECT_EQ(checked, 366u);
}

TEST(Manifests, OwnManifestCoversTheTwentyCommands) {
  const PermissionManifest& m = manifests().at("__app-acl__");
  EXPECT_FALSE(m.default_set.has_value());
  std::vector<std::string> commands;
  // Deny permissions have an empty allowed list and are skipped, which leaves 20 of the 40
  // entries, in identifier order.
  for (const auto& [id, p] : m.permissions)
    if (!p.allowed.empty()) commands.push_back(p.allowed[0]);
  EXPECT_EQ(commands,
            (std::vector<std::string>{
                "brimo_app_ready", "brimo_gate_open", "brimo_gate_show", "brimo_open_app_window",
                "brimo_open_window", "brimo_signin_forget", "brimo_signin_forget_here",
                "brimo_signin_mint", "brimo_signin_share", "brimo_signin_state",
                "brimo_update_begin", "brimo_update_chunk", "brimo_update_install",
                "brimo_window_ctl", "ruvo_devtools", "ruvo_private_window", "ruvo_set_options",
                "tts_available", "tts_speak", "tts_stop"}));
  const CommandPermission& p = m.permissions.at("allow-brimo-signin-forget-here");
  EXPECT_EQ(p.allowed, std::vector<std::string>{"brimo_signin_forget_here"});
  EXPECT_EQ(m.permissions.at("deny-ruvo-devtools").denied, std::vector<std::string>{"ruvo_devtools"});
}

TEST(Manifests, CoreDefaultSetNamesTheGroupSets) {
  const PermissionManifest& core = manifests().at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set.has_value());
  // Members are compared in stored order, which differs from the sorted order of the manifest
  // keys: "core:path" comes first here.
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default",
                                      "core:window:default", "core:webview:default",
                                      "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default",
                                      "core:tray:default"}));
  for (const std::string& member : core.default_set->members) {
    // Cutting the 8 characters of ":default" turns "core:path:default" into the manifest key
    // "core:path". That manifest must exist and have a default set, or the reference would lead
    // nowhere.
    const std::string group = member.substr(0, member.size() - std::string_view(":default").size());
    ASSERT_TRUE(manifests().contains(group)) << member;
    EXPECT_TRUE(manifests().at(group).default_set.has_value()) << member;
  }
}

TEST(Manifests, GroupDefaultSetsInStoredOrder) {
  // The vectors are compared as they are, so moving a member within a default set fails the test
  // just as removing it does.
  const std::pair<std::string, std::vector<std::string>> expected[] = {
      {"core:app", allow_ids({"version", "name", "weft_version", "identifier", "bundle_type",
                              "register_listener", "remove_listener", "supports_multiple_windows"})},
      {"core:event", allow_ids({"listen", "unlisten", "emit", "emit_to"})},
      {"core:image", allow_ids({"new", "from_bytes", "from_path", "rgba", "size"})},
      {"core:menu",
       allow_ids({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                  "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                  "set_text", "is_enabled", "set_enabled", "set_accelerator",
                  "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                  "set_checked", "set_icon"})},
      {"core:path", allow_ids({"resolve_directory", "resolve", "normalize", "join", "dirname",
                               "extname", "basename", "is_absolute"})},
      {"core:resources", allow_ids({"close"})},
      {"core:tray", allow_ids({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
                               "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
                               "set_icon_as_template", "set_icon_with_as_template",
                               "set_show_menu_on_left_click"})},
      {"core:webview", allow_ids({"get_all_webviews", "webview_position", "webview_size",
                                  "internal_toggle_devtools"})},
      {"core:window",
       allow_ids({"get_all_windows", "scale_factor", "inner_position", "outer_position",
                  "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized",
                  "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
                  "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
                  "primary_monitor", "monitor_from_point", "available_monitors",
                  "cursor_position", "theme", "is_always_on_top", "activity_name",
                  "scene_identifier", "internal_toggle_maximize"})},
  };
  for (const auto& [key, members] : expected) {
    const PermissionManifest& m = manifests().at(key);
    ASSERT_TRUE(m.default_set.has_value()) << key;
    EXPECT_EQ(m.default_set->members, members) << key;
    // A default set holds only names, so each one has to be a key among the permissions of the
    // same manifest.
    for (const std::string& id : members) EXPECT_TRUE(m.permissions.contains(id)) << key << " " << id;
  }
}

// The groups whose coverage reaches beyond their default set hold exactly
// the listed extra commands; none of them changes, closes, creates or drags
// a window through a default-set member.
TEST(Manifests, CommandsOutsideTheDefaultSets) {
  // Groups not listed here, such as "core:event", have as many default members as commands. In
  // "core:webview" the 36 permissions stand for 18 commands, of which 4 are in the default set and
  // these 14 are not.
  const std::pair<std::string, std::vector<std::string>> extra[] = {
      {"core:app", {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                    "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:window",
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
  };
  for (const auto& [key, commands] : extra) {
    const PermissionManifest& m = manifests().at(key);
    std::set<std::string> outside;
    // Reads the default set without asking whether it is there, so a row may only name a manifest
    // that has one; the stored-order test checks that for these three.
    const std::set<std::string> defaults(m.default_set->members.begin(), m.default_set->members.end());
    for (const auto& [id, p] : m.permissions)
      if (id.starts_with("allow-") && !defaults.contains(id)) outside.insert(p.allowed[0]);
    // Compared as sets, so the command lists above may be written in any order.
    EXPECT_EQ(outside, std::set<std::string>(commands.begin(), commands.end())) << key;
  }
}

}  // namespace
}  // namespace brimo::context
