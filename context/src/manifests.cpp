// The permission manifests: one "allow-" and one "deny-" permission for each
// command a manifest covers, the default sets of the core groups, and the
// "core" manifest whose default set names the nine group default sets.
#include "brimo/context/app_context.h"
#include "manifest_data.h"

#include <algorithm>

namespace brimo::context {
namespace {

std::string kebab(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// A manifest over `commands` with the two permissions of each.
PermissionManifest group_manifest(std::span<const std::string_view> commands) {
  PermissionManifest m;
  for (std::string_view c : commands) {
    const std::string tail = kebab(c);
    CommandPermission allow{"allow-" + tail, {std::string(c)}, {}};
    CommandPermission deny{"deny-" + tail, {}, {std::string(c)}};
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  return m;
}

}  // namespace

Manifests acl_manifests() {
  Manifests out;
  out.emplace(std::string(kAppManifestKey), group_manifest(detail::kOwnCommands));

  PermissionManifest core;
  core.default_set = PermissionSet{"default", "", {}};
  for (std::string_view group : detail::kCoreDefaultOrder)
    core.default_set->members.push_back("core:" + std::string(group) + ":default");
  out.emplace("core", std::move(core));

  for (const detail::CoreGroup& g : detail::core_groups()) {
    std::vector<std::string_view> all(g.default_set.begin(), g.default_set.end());
    all.insert(all.end(), g.outside_default.begin(), g.outside_default.end());
    PermissionManifest m = group_manifest(all);
    m.default_set = PermissionSet{"default", "", {}};
    for (std::string_view c : g.default_set) m.default_set->members.push_back("allow-" + kebab(c));
    out.emplace("core:" + std::string(g.name), std::move(m));
  }
  return out;
}

}  // namespace brimo::context
