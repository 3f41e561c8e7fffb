// The compiled-in application context the web-view framework is built from:
// configuration, package information, the embedded placeholder page, the
// default window icon, the permission manifests and the one capability set
// that decides which command a page may call, from where and in which window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimo::context {

// ---------------------------------------------------------------------------
// Package information

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty when none
  std::string build_metadata;  // empty when none

  // "major.minor.patch[-pre][+build]"
  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+abc", ...; nothing when the text is
// not a semantic version (leading zeros, missing parts, empty identifiers).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;              // "Brimo-vendra"
  SemanticVersion version;       // 1.1.0
  std::string_view authors;      // "Brimo"
  std::string_view description;  // "Brimo desktop standalone — vendra"
  std::string_view package_name; // "brimo_vendra"
};

// ---------------------------------------------------------------------------
// Configuration record

// A window the framework would create from the configuration; the list is
// empty in this program (the setup routine makes the main window in code).
struct WindowConfig {
  std::string label;
  std::string url;
};

struct Config {
  std::string product_name;              // "Brimo-vendra"
  std::string version;                   // "1.1.0"
  std::string identifier;                // settings::kAppIdentifier
  std::optional<std::string> publisher;  // not set
  std::string frontend_dist;             // "../dist-stub" (a directory)
  std::vector<WindowConfig> windows;     // empty
  bool with_global_page_api = true;      // page API published as a page global
  std::optional<std::string> csp;        // none
  std::optional<std::string> dev_csp;    // none
  bool freeze_prototype = false;
  std::vector<std::string> bundle_icons; // the five packaging file names
};

// ---------------------------------------------------------------------------
// Embedded assets

struct StoredAsset {
  std::string_view key;                  // "/index.html"
  std::span<const unsigned char> bytes;  // Brotli stream, static data
};

// The framework's asset interface.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup() {}
  // The asset's bytes, decompressed into a new buffer; nothing for a key
  // that is not present (or, defensively, a stream that does not decode).
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every stored entry, in key order (bytes as stored).
  virtual std::span<const StoredAsset> entries() const = 0;
  // Content-security-policy hashes to add to a page; none in this program.
  virtual std::vector<std::string_view> csp_hashes(std::string_view /*html_key*/) const { return {}; }
};

// The asset set built into the program: one entry, "/index.html".
class EmbeddedAssets final : public Assets {
 public:
  EmbeddedAssets();
  std::optional<std::string> get(std::string_view key) const override;
  std::span<const StoredAsset> entries() const override;

 private:
  std::span<const StoredAsset> entries_;
};

// ---------------------------------------------------------------------------
// Icon

struct Icon {
  std::span<const std::uint8_t> rgba;  // rows from the top, 8 bits per channel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 16 x 16 RGBA (1,024 bytes), borrowed static data.
Icon default_window_icon();

// ---------------------------------------------------------------------------
// Permission manifests

struct CommandPermission {
  std::string identifier;               // "allow-..." / "deny-..."
  std::vector<std::string> allowed;     // command names (plain, within group)
  std::vector<std::string> denied;
};

struct PermissionSet {
  std::string identifier;               // "default" for a default set
  std::string description;              // empty
  std::vector<std::string> members;     // permission ids, stored order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;  // absent only in "__app-acl__"
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> named_sets;  // empty
  std::optional<std::string> global_scope_schema;                // absent
};

using Manifests = std::map<std::string, PermissionManifest, std::less<>>;

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The 11 manifests: "__app-acl__", "core" and the nine core groups.
Manifests acl_manifests();

// ---------------------------------------------------------------------------
// Capability

// Who called: our own embedded page scheme, or a remote page whose scheme
// and host are given as the URL parser serializes them (lower case).
struct CallerOrigin {
  enum class Kind { Local, Remote } kind = Kind::Remote;
  std::string scheme;
  std::string host;
};

// A label pattern: the whole label must match; "*" matches any run of
// characters (also none); every other character matches only itself, with
// case distinguished.
class GlobPattern {
 public:
  explicit GlobPattern(std::string source);
  bool matches(std::string_view label) const noexcept;
  const std::string& source() const noexcept { return source_; }

 private:
  std::string source_;
  std::vector<std::string> parts_;  // source_ split at every '*'
  bool has_star_ = false;
};

// A remote origin pattern "scheme://host-pattern" (no user, password, port,
// path, query or fragment: those match anything). The scheme must match
// exactly; the host pattern is a glob over the serialized host.
class UrlPattern {
 public:
  // Nothing when the text is not of that form.
  static std::optional<UrlPattern> compile(std::string_view source);
  bool matches(std::string_view scheme, std::string_view host) const noexcept;
  const std::string& source() const noexcept { return source_; }

 private:
  UrlPattern(std::string source, std::string scheme, GlobPattern host);
  std::string source_;
  std::string scheme_;
  GlobPattern host_;
};

struct OriginRule {
  CallerOrigin::Kind kind = CallerOrigin::Kind::Local;
  std::optional<UrlPattern> remote;  // set when kind == Remote
  bool matches(const CallerOrigin& origin) const noexcept;
};

struct CommandGrant {
  OriginRule origin;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;  // empty in every grant
  std::optional<std::uint64_t> scope_id;  // absent in every grant

  bool matches(std::string_view window_label, std::string_view webview_label,
               const CallerOrigin& origin) const noexcept;
};

struct CommandEntry {
  std::string key;  // "brimo_open_window", "plugin:window|inner_size", ...
  std::vector<CommandGrant> grants;
};

class Capability {
 public:
  // Entries are sorted by key here; keys must be unique.
  Capability(std::vector<CommandEntry> allowed, std::vector<CommandEntry> denied,
             bool has_app_manifest);

  // nullopt when the call is permitted, else "Command <key> not allowed by ACL".
  std::optional<std::string> check(std::string_view key, std::string_view window_label,
                                   std::string_view webview_label,
                                   const CallerOrigin& origin) const;
  // The same decision without building the refusal text.
  bool permits(std::string_view key, std::string_view window_label,
               std::string_view webview_label, const CallerOrigin& origin) const noexcept;
  // The grants that admit the call (empty when refused).
  std::vector<const CommandGrant*> matching_grants(std::string_view key,
                                                   std::string_view window_label,
                                                   std::string_view webview_label,
                                                   const CallerOrigin& origin) const;

  // Byte-wise key order.
  std::span<const CommandEntry> allowed_commands() const noexcept { return allowed_; }
  std::span<const CommandEntry> denied_commands() const noexcept { return denied_; }
  const CommandEntry* find_allowed(std::string_view key) const noexcept;
  bool has_app_manifest() const noexcept { return has_app_manifest_; }

  static std::string refusal_text(std::string_view key);

 private:
  // An open-addressing hash index over one table: slot -> entry index + 1
  // (0 = empty), with each entry's key hash kept beside it.
  struct Index {
    std::vector<std::uint32_t> slots;
    std::vector<std::uint64_t> hashes;
    void build(std::span<const CommandEntry> table);
    const CommandEntry* find(std::span<const CommandEntry> table, std::string_view key) const noexcept;
  };

  std::vector<CommandEntry> allowed_;
  std::vector<CommandEntry> denied_;
  Index allowed_index_;
  Index denied_index_;
  bool has_app_manifest_ = false;
};

// The framework-version command of our framework's app group.
inline constexpr std::string_view kFrameworkVersionCommand = "weft_version";

// The shell's one capability: 112 keys, four grants each.
Capability app_capability();

// ---------------------------------------------------------------------------
// The context

enum class Pattern { Direct };  // no isolation frame between page and native side

struct RuntimeAuthority {
  Manifests manifests;
  Capability capability;
};

struct AppContext {
  Config config;
  std::unique_ptr<Assets> assets;
  Icon default_window_icon;
  std::optional<Icon> app_icon;  // none
  PackageInfo package_info;
  Pattern pattern = Pattern::Direct;
  RuntimeAuthority authority;
};

// Builds the complete context into `out`, moving `assets` into it. A built-in
// value that does not parse ends the process with one line on stderr.
void generate_context(std::optional<AppContext>& out, EmbeddedAssets assets);

// Convenience: the same, as a value.
AppContext generate_context();

}  // namespace brimo::context
