/*
 * Checks which callers may run which commands, using the capability the application really ships.
 * A request is a command key, a window label, a web view label and a caller origin; the key picks
 * an entry, and one of its grants must fit both the origin and a label. The tests vary one of
 * these at a time while holding the others at admitted values, so that a refusal points to a
 * single cause. Pattern matching is tested on its own first, and the last test builds small tables
 * by hand for cases the shipped one does not contain. The expected keys are written out here and
 * also derived from the manifests, so a change to the permissions has to be made knowingly.
 */
#include "brimo/context/app_context.h"
#include "brimo/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace brimo::context {
namespace {

using Kind = CallerOrigin::Kind;

// Built on first use and shared by the tests. It lives until the program ends, so pointers to its
// entries and grants stay valid.
const Capability& cap() {
  static const Capability c = app_capability();
  return c;
}

CallerOrigin remote(std::string scheme, std::string host) {
  return CallerOrigin{Kind::Remote, std::move(scheme), std::move(host)};
}
CallerOrigin local() { return CallerOrigin{Kind::Local, "", ""}; }
// The usual admitted remote caller. Tests of keys and labels use it so that the origin is never
// the reason for a refusal.
CallerOrigin panel() { return remote("https", std::string(settings::kPanelHost)); }
std::string domain() { return std::string(settings::kServiceDomain); }

// Written out by hand, not computed from the manifests, so that a permission added there shows up
// as a difference. 20 own commands and 92 plugin commands make 112.
std::vector<std::string> expected_keys() {
  std::vector<std::string> keys = {
      "brimo_app_ready", "brimo_gate_open", "brimo_gate_show", "brimo_open_app_window",
      "brimo_open_window", "brimo_signin_forget", "brimo_signin_forget_here", "brimo_signin_mint",
      "brimo_signin_share", "brimo_signin_state", "brimo_update_begin", "brimo_update_chunk",
      "brimo_update_install", "brimo_window_ctl", "ruvo_devtools", "ruvo_private_window",
      "ruvo_set_options", "tts_available", "tts_speak", "tts_stop"};
  const std::pair<std::string, std::vector<std::string>> groups[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "weft_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "theme", "title"}},
  };
  // Joins group and command into the form the table uses: "window" and "title" give
  // "plugin:window|title".
  for (const auto& [g, cmds] : groups)
    for (const auto& c : cmds) keys.push_back("plugin:" + g + "|" + c);
  // The lists above are not in byte order throughout ("weft_version" stands before "version"), and
  // the comparison is by position. Duplicates are kept, so a key listed twice would fail the test.
  std::ranges::sort(keys);
  return keys;
}

TEST(Capability, ExactlyTheAllowedKeysInByteOrder) {
  std::vector<std::string> keys;
  for (const CommandEntry& e : cap().allowed_commands()) keys.push_back(e.key);
  EXPECT_EQ(keys.size(), 112u);
  EXPECT_EQ(keys, expected_keys());
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_TRUE(cap().denied_commands().empty());
  EXPECT_TRUE(cap().has_app_manifest());
}

// The allowed keys are what the manifests resolve to: the own "allow-"
// permissions and the core default set expanded into the group sets.
TEST(Capability, IsTheResolutionOfTheManifests) {
  // The manifests are kept in a local because the loops below hold references into them.
  const Manifests m = acl_manifests();
  std::set<std::string> resolved;
  for (const auto& [id, p] : m.at("__app-acl__").permissions)
    if (id.starts_with("allow-")) resolved.insert(p.allowed.begin(), p.allowed.end());
  // Each member names a group's set. Cutting at the last colon leaves the manifest key, and
  // dropping its first five characters, "core:", leaves the group: "core:window" becomes
  // "plugin:window|" plus the command.
  for (const std::string& member : m.at("core").default_set->members) {
    const std::string manifest_key = member.substr(0, member.rfind(':'));
    const PermissionManifest& group = m.at(manifest_key);
    // at() throws when a default set names a permission that its manifest does not define, so a
    // dangling name fails the test as well.
    for (const std::string& id : group.default_set->members)
      for (const std::string& c : group.permissions.at(id).allowed)
        resolved.insert("plugin:" + manifest_key.substr(5) + "|" + c);
  }
  std::set<std::string> keys;
  for (const CommandEntry& e : cap().allowed_commands()) keys.insert(e.key);
  // Both sides are sets, so this compares content only; order and duplicates are covered by the
  // test above.
  EXPECT_EQ(keys, resolved);
}

TEST(Capability, EveryKeyHasTheFourGrants) {
  // In the order of the remote grants: remotes[0] belongs to grant 1, since grant 0 is the local
  // one. MatchingGrantsAreTheAdmittingOnes relies on the same positions.
  const std::vector<std::string> remotes = {
      "https://" + std::string(settings::kPanelHost),
      "https://" + std::string(settings::kSecondServiceHost), "https://*." + domain()};
  for (const CommandEntry& e : cap().allowed_commands()) {
    SCOPED_TRACE(e.key);
    // The loop indexes four grants, so a shorter list must end the test first.
    ASSERT_EQ(e.grants.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const CommandGrant& g = e.grants[i];
      EXPECT_EQ(g.origin.kind, i == 0 ? Kind::Local : Kind::Remote);
      EXPECT_EQ(g.origin.remote.has_value(), i != 0);
      if (i != 0) {
        EXPECT_EQ(g.origin.remote->source(), remotes[i - 1]);
      }
      std::vector<std::string> windows;
      for (const GlobPattern& p : g.windows) windows.push_back(p.source());
      EXPECT_EQ(windows, (std::vector<std::string>{"main", "brimo-battle-*", "private-*"}));
      // Without web view patterns only the window's label can admit a caller; the tests of
      // brimo-game windows build on this.
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id.has_value());
    }
  }
}

TEST(GlobPattern, WholeLabelStarIsAnyRunCaseSensitive) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // The pattern must cover the label from end to end. A star may stand for nothing ("private-*"
  // takes "private-"), but the fixed parts may not overlap: "a*a" needs two letters, so "a" fails.
  // Question marks and brackets are ordinary characters, so "m?in" matches only itself.
  const Case cases[] = {
      {"main", "main", true},          {"main", "Main", false},
      {"main", "MAIN", false},         {"main", "mainx", false},
      {"main", "xmain", false},        {"main", "", false},
      {"private-*", "private-", true}, {"private-*", "private-42", true},
      {"private-*", "private", false}, {"private-*", "xprivate-x", false},
      {"private-*", "Private-1", false}, {"private-*", "a-private-1", false},
      {"brimo-battle-*", "brimo-battle-", true}, {"brimo-battle-*", "brimo-battle-x-y", true},
      {"brimo-battle-*", "brimo-battle", false}, {"brimo-battle-*", "brimo-game", false},
      {"*", "", true},                 {"*", "anything", true},
      {"a*a", "a", false},             {"a*a", "aa", true},
      {"a*b*c", "abc", true},          {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "acb", false},         {"*x*", "yxy", true},
      {"*x*", "yyy", false},           {"a**b", "ab", true},
      {"m?in", "main", false},         {"m?in", "m?in", true},
      {"[m]ain", "main", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GlobPattern(std::string(c.pattern)).matches(c.label), c.match)
        << c.pattern << " vs " << c.label;
}

TEST(UrlPattern, Compilation) {
  // A plain host, a leading "*." and a single closing slash are the accepted shapes.
  EXPECT_TRUE(UrlPattern::compile("https://app.brimo.example").has_value());
  EXPECT_TRUE(UrlPattern::compile("https://*.brimo.example").has_value());
  EXPECT_TRUE(UrlPattern::compile("https://app.brimo.example/").has_value());
  // Refused are a missing or empty scheme, an empty host, a path beyond "/", a port, a user name,
  // and a scheme that starts with a digit. A pattern can therefore never carry a part that
  // matches(), which gets only scheme and host, could not compare.
  for (std::string_view bad : {"", "app.brimo.example", "https://", "https:///x", "://host",
                               "https://host/path", "https://host:443", "https://u@host",
                               "1ttp://host"})
    EXPECT_FALSE(UrlPattern::compile(bad).has_value()) << bad;
  // Scheme and host are compared without regard to case, unlike window labels: this pattern has to
  // accept the lower-case form.
  const auto p = UrlPattern::compile("HTTPS://App.Brimo.Example");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->matches("https", "app.brimo.example"));
}

// Window labels, judged for a page on the panel host.
TEST(Capability, WindowLabels) {
  // The three window patterns are "main", "brimo-battle-*" and "private-*". The star may be empty,
  // so "private-" passes, but the hyphen is part of the pattern, so "private" does not.
  const std::pair<std::string_view, bool> labels[] = {
      {"main", true},          {"private-", true},       {"private-7f3a", true},
      {"brimo-battle-", true}, {"brimo-battle-12", true}, {"Main", false},
      {"MAIN", false},         {"main ", false},         {"private", false},
      {"xprivate-x", false},   {"brimo-battle", false},  {"brimo-game", false},
      {"", false},
  };
  for (const auto& [label, ok] : labels) {
    // An own command goes through permits() and a plugin command through check(), where nullopt
    // means allowed. The two must agree for every label.
    EXPECT_EQ(cap().permits("brimo_window_ctl", label, label, panel()), ok) << label;
    EXPECT_EQ(cap().check("plugin:window|inner_size", label, label, panel()) == std::nullopt, ok)
        << label;
  }
}

// Caller origins, judged in the main window.
TEST(Capability, RemoteOrigins) {
  const std::string panel_host(settings::kPanelHost);
  const std::string second(settings::kSecondServiceHost);
  // The wildcard grant needs at least one label before the service domain and takes several:
  // "x.y.z." plus the domain passes, the bare domain does not. The dot counts, so "evil" joined
  // straight to the domain is refused, and so is anything appended after it. The scheme must be
  // https.
  const std::pair<CallerOrigin, bool> origins[] = {
      {remote("https", panel_host), true},
      {remote("https", second), true},
      {remote("https", "a." + domain()), true},
      {remote("https", "x.y.z." + domain()), true},
      {remote("http", panel_host), false},
      {remote("http", "a." + domain()), false},
      {remote("wss", panel_host), false},
      {remote("", panel_host), false},
      {remote("https", domain()), false},
      {remote("https", panel_host + ".evil"), false},
      {remote("https", "evil" + domain()), false},
      {remote("https", domain() + ".evil"), false},
      {remote("https", "a." + domain() + ".evil"), false},
      {remote("https", "evil.example"), false},
      {remote("https", ""), false},
      {remote("https", "127.0.0.1"), false},
  };
  for (const auto& [origin, ok] : origins)
    EXPECT_EQ(cap().permits("tts_speak", "main", "main", origin), ok)
        << origin.scheme << "://" << origin.host;
}

TEST(Capability, LocalOnlyInMatchingWindows) {
  // A local caller has an empty scheme and host, so only the first grant can admit it, and the
  // window patterns still apply.
  for (std::string_view label : {"main", "private-1", "private-", "brimo-battle-", "brimo-battle-3"})
    EXPECT_EQ(cap().check("brimo_app_ready", label, label, local()), std::nullopt) << label;
  for (std::string_view label : {"brimo-game", "Main", "other", "", "private"})
    EXPECT_EQ(cap().check("brimo_app_ready", label, label, local()),
              "Command brimo_app_ready not allowed by ACL")
        << label;
  // Only the Local kind counts: a remote caller with no address is not Local.
  EXPECT_FALSE(cap().permits("brimo_app_ready", "main", "main", remote("", "")));
}

// A window labelled brimo-game is refused everything, from any host; the
// web view's label cannot stand in for the window's.
TEST(Capability, BrimoGameWindowRefusedEverywhere) {
  // Each of these callers is admitted in the main window, the first three by remote grants and the
  // last by the local one. The window label is thus the only possible reason for a refusal.
  const CallerOrigin origins[] = {panel(), remote("https", std::string(settings::kSecondServiceHost)),
                                  remote("https", "deep.sub." + domain()), local()};
  for (const CommandEntry& e : cap().allowed_commands())
    for (const CallerOrigin& o : origins) {
      EXPECT_EQ(cap().check(e.key, "brimo-game", "main", o), "Command " + e.key + " not allowed by ACL");
      // The list of grants must agree with check(): a refusal goes with an empty list.
      EXPECT_TRUE(cap().matching_grants(e.key, "brimo-game", "main", o).empty());
    }
}

TEST(Capability, MainWindowOnPanelMayCallEveryKey) {
  for (const CommandEntry& e : cap().allowed_commands())
    EXPECT_EQ(cap().check(e.key, "main", "main", panel()), std::nullopt) << e.key;
}

TEST(Capability, KeysOutsideTheListAreRefused) {
  // Near misses of real keys: other case, a trailing space, a missing command name, an extra part.
  // Keys are compared whole, without trimming or prefix matching.
  std::vector<std::string> keys = {"plugin:window|close", "plugin:window|set_size",
                                   "plugin:webview|create_webview_window", "brimo_nope", "",
                                   "Brimo_app_ready", "brimo_app_ready ", "plugin:window|",
                                   "plugin:app|framework_version", "plugin:window|inner_size|x"};
  // Every core command covered outside a default set.
  const Manifests m = acl_manifests();
  for (const auto& [key, manifest] : m) {
    // Skips the application's own manifest and "core" itself, whose key has no colon.
    if (!key.starts_with("core:")) continue;
    // Each group's default set is what the capability grants, so an "allow-" permission left out
    // of it has to be refused.
    const auto& defaults = manifest.default_set->members;
    for (const auto& [id, p] : manifest.permissions)
      if (id.starts_with("allow-") && std::ranges::find(defaults, id) == defaults.end())
        keys.push_back("plugin:" + key.substr(5) + "|" + p.allowed[0]);
  }
  // Ten keys written out and 71 from the loop, 81 in all. Without this count a loop that found
  // nothing would pass unnoticed.
  EXPECT_EQ(keys.size(), 10u + 7 + 14 + 50);
  for (const std::string& key : keys) {
    // The message repeats the key as given; for the empty key two spaces follow each other in
    // "Command  not allowed by ACL".
    EXPECT_EQ(cap().check(key, "main", "main", panel()), "Command " + key + " not allowed by ACL");
    EXPECT_EQ(cap().find_allowed(key), nullptr) << key;
  }
}

// The answer comes from the key, the labels and the origin alone. Nothing about a handler is
// passed in, so a pass does not promise that one exists.
TEST(Capability, CommandsWithoutHandlerStillPass) {
  for (std::string_view key : {"ruvo_devtools", "ruvo_private_window", "ruvo_set_options"})
    EXPECT_EQ(cap().check(key, "main", "main", panel()), std::nullopt);
}

TEST(Capability, MatchingGrantsAreTheAdmittingOnes) {
  // Points into the table held by cap(), so the addresses of its grants can be compared below.
  const CommandEntry* entry = cap().find_allowed("brimo_open_window");
  ASSERT_NE(entry, nullptr);
  const auto second = cap().matching_grants(
      "brimo_open_window", "private-1", "private-1",
      remote("https", std::string(settings::kSecondServiceHost)));
  // The second host lies under the service domain, so grants 3 and 4 admit it.
  ASSERT_EQ(second.size(), 2u);
  // Compared by address: the result refers to the table's own grants, in table order. Index 2 is
  // the grant for the second host, index 3 the wildcard for the domain.
  EXPECT_EQ(second[0], &entry->grants[2]);
  EXPECT_EQ(second[1], &entry->grants[3]);
  const auto here = cap().matching_grants("brimo_open_window", "main", "main", local());
  // A local caller has no host for the remote grants to match, which leaves the first.
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0], &entry->grants[0]);
}

// Copies and moves keep working patterns (nothing points into the original).
TEST(Capability, SurvivesCopyAndMove) {
  // Held in an optional so that the original can be destroyed while its copy and the moved-to
  // object are still in use.
  std::optional<Capability> original(app_capability());
  const Capability copy = *original;
  // The copy has to be taken before this move, which may leave the original empty.
  const Capability moved = std::move(*original);
  original.reset();
  for (const Capability* c : {&copy, &moved}) {
    // This request needs both kinds of pattern, the "brimo-battle-*" glob and the "*." host, so a
    // broken copy of either would show.
    EXPECT_TRUE(c->permits("tts_stop", "brimo-battle-1", "x", remote("https", "q." + domain())));
    EXPECT_FALSE(c->permits("tts_stop", "brimo-game", "x", remote("https", "q." + domain())));
  }
}

TEST(Capability, RefusalCanComeFromTheDeniedTable) {
  std::vector<CommandEntry> allowed;
  // The grant admits local callers in any window, so the refusal below can only come from the
  // denied table.
  allowed.push_back({"x", {CommandGrant{OriginRule{Kind::Local, std::nullopt},
                                        {GlobPattern("*")}, {}, {}}}});
  std::vector<CommandEntry> denied;
  // The denied entry has no grants at all; its key alone is enough to refuse.
  denied.push_back({"x", {}});
  const Capability c(std::move(allowed), std::move(denied), true);
  EXPECT_EQ(c.check("x", "main", "main", local()), "Command x not allowed by ACL");
  // Without the denial the same grant admits it; a web-view pattern can too.
  std::vector<CommandEntry> by_webview;
  // The reverse of the shipped grants: no window patterns, one web view pattern.
  by_webview.push_back({"y", {CommandGrant{OriginRule{Kind::Local, std::nullopt},
                                           {}, {GlobPattern("wv-*")}, {}}}});
  const Capability d(std::move(by_webview), {}, true);
  EXPECT_TRUE(d.permits("y", "nowhere", "wv-1", local()));
  // The same labels swapped: the window's label is not tried against the web view patterns.
  EXPECT_FALSE(d.permits("y", "wv-1", "nowhere", local()));
}

}  // namespace
}  // namespace brimo::context
