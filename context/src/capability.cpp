// The capability check: command key -> grants, each grant an origin rule
// and label patterns, all compiled once when the capability is built so the
// check itself allocates nothing.
#include "brimo/context/app_context.h"
#include "brimo/settings.h"
#include "fatal.h"
#include "manifest_data.h"

#include <algorithm>
#include <cstring>

namespace brimo::context {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

// A hash of the key taken eight bytes at a time (keys are a few dozen bytes,
// so this is a handful of multiplications).
std::uint64_t key_hash(std::string_view key) noexcept {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = key.size() * kMul;
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

}  // namespace

// --- GlobPattern ------------------------------------------------------------

GlobPattern::GlobPattern(std::string source) : source_(std::move(source)) {
  std::string_view rest = source_;
  for (;;) {
    const auto star = rest.find('*');
    parts_.emplace_back(rest.substr(0, star));
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  has_star_ = parts_.size() > 1;
}

bool GlobPattern::matches(std::string_view label) const noexcept {
  if (!has_star_) return label == parts_.front();
  const std::string& prefix = parts_.front();
  const std::string& suffix = parts_.back();
  if (label.size() < prefix.size() + suffix.size() || !label.starts_with(prefix) ||
      !label.ends_with(suffix))
    return false;
  // The runs between stars: taking each at its leftmost place leaves the
  // most room for the ones after it, so this finds a match when one exists.
  std::string_view middle = label.substr(prefix.size(), label.size() - prefix.size() - suffix.size());
  for (std::size_t i = 1; i + 1 < parts_.size(); ++i) {
    const auto at = middle.find(parts_[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + parts_[i].size());
  }
  return true;
}

// --- UrlPattern -------------------------------------------------------------

UrlPattern::UrlPattern(std::string source, std::string scheme, GlobPattern host)
    : source_(std::move(source)), scheme_(std::move(scheme)), host_(std::move(host)) {}

std::optional<UrlPattern> UrlPattern::compile(std::string_view source) {
  const auto sep = source.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = source.substr(0, sep);
  std::string_view host = source.substr(sep + 3);
  // A path of "/" alone means any path, as an absent one does.
  if (host.ends_with('/')) host.remove_suffix(1);
  if (!valid_scheme(scheme) || host.empty() ||
      host.find_first_of("/?#@:[]\\ ") != std::string_view::npos)
    return std::nullopt;
  return UrlPattern(std::string(source), ascii_lower(scheme), GlobPattern(ascii_lower(host)));
}

bool UrlPattern::matches(std::string_view scheme, std::string_view host) const noexcept {
  return scheme == scheme_ && host_.matches(host);
}

// --- grants -----------------------------------------------------------------

bool OriginRule::matches(const CallerOrigin& origin) const noexcept {
  if (origin.kind != kind) return false;
  if (kind == CallerOrigin::Kind::Local) return true;
  return remote && remote->matches(origin.scheme, origin.host);
}

bool CommandGrant::matches(std::string_view window_label, std::string_view webview_label,
                           const CallerOrigin& caller) const noexcept {
  if (!origin.matches(caller)) return false;
  for (const GlobPattern& p : webviews)
    if (p.matches(webview_label)) return true;
  for (const GlobPattern& p : windows)
    if (p.matches(window_label)) return true;
  return false;
}

// --- Capability -------------------------------------------------------------

void Capability::Index::build(std::span<const CommandEntry> table) {
  std::size_t size = 8;
  while (size < table.size() * 4) size *= 2;  // at most a quarter full
  slots.assign(size, 0);
  hashes.clear();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint64_t h = key_hash(table[i].key);
    hashes.push_back(h);
    std::size_t slot = h & (size - 1);
    while (slots[slot] != 0) slot = (slot + 1) & (size - 1);
    slots[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

const CommandEntry* Capability::Index::find(std::span<const CommandEntry> table,
                                            std::string_view key) const noexcept {
  if (table.empty()) return nullptr;
  const std::uint64_t h = key_hash(key);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = h & mask; slots[slot] != 0; slot = (slot + 1) & mask) {
    const std::uint32_t i = slots[slot] - 1;
    if (hashes[i] == h && table[i].key == key) return &table[i];
  }
  return nullptr;
}

Capability::Capability(std::vector<CommandEntry> allowed, std::vector<CommandEntry> denied,
                       bool has_app_manifest)
    : allowed_(std::move(allowed)), denied_(std::move(denied)), has_app_manifest_(has_app_manifest) {
  const auto by_key = [](const CommandEntry& a, const CommandEntry& b) { return a.key < b.key; };
  std::ranges::sort(allowed_, by_key);
  std::ranges::sort(denied_, by_key);
  allowed_index_.build(allowed_);
  denied_index_.build(denied_);
}

const CommandEntry* Capability::find_allowed(std::string_view key) const noexcept {
  return allowed_index_.find(allowed_, key);
}

bool Capability::permits(std::string_view key, std::string_view window_label,
                         std::string_view webview_label, const CallerOrigin& origin) const noexcept {
  if (denied_index_.find(denied_, key)) return false;
  const CommandEntry* entry = allowed_index_.find(allowed_, key);
  if (!entry) return false;
  for (const CommandGrant& g : entry->grants)
    if (g.matches(window_label, webview_label, origin)) return true;
  return false;
}

std::optional<std::string> Capability::check(std::string_view key, std::string_view window_label,
                                             std::string_view webview_label,
                                             const CallerOrigin& origin) const {
  if (permits(key, window_label, webview_label, origin)) return std::nullopt;
  return refusal_text(key);
}

std::vector<const CommandGrant*> Capability::matching_grants(std::string_view key,
                                                             std::string_view window_label,
                                                             std::string_view webview_label,
                                                             const CallerOrigin& origin) const {
  std::vector<const CommandGrant*> out;
  if (denied_index_.find(denied_, key)) return out;
  if (const CommandEntry* entry = allowed_index_.find(allowed_, key))
    for (const CommandGrant& g : entry->grants)
      if (g.matches(window_label, webview_label, origin)) out.push_back(&g);
  return out;
}

std::string Capability::refusal_text(std::string_view key) {
  std::string s = "Command ";
  s += key;
  s += " not allowed by ACL";
  return s;
}

// --- the shell's capability -------------------------------------------------

namespace {

constexpr std::string_view kWindowPatterns[] = {"main", "brimo-battle-*", "private-*"};

std::vector<GlobPattern> window_patterns() {
  std::vector<GlobPattern> out;
  for (std::string_view p : kWindowPatterns) out.emplace_back(std::string(p));
  return out;
}

CommandGrant remote_grant(const std::string& text) {
  std::optional<UrlPattern> pattern = UrlPattern::compile(text);
  if (!pattern) detail::fatal_unparsable("address pattern \"" + text + "\"");
  return CommandGrant{OriginRule{CallerOrigin::Kind::Remote, std::move(pattern)}, window_patterns(), {}, {}};
}

// The four grants every allowed key carries, each with patterns of its own.
std::vector<CommandGrant> shell_grants() {
  std::vector<CommandGrant> g;
  g.reserve(4);
  g.push_back(CommandGrant{OriginRule{CallerOrigin::Kind::Local, std::nullopt}, window_patterns(), {}, {}});
  g.push_back(remote_grant("https://" + std::string(settings::kPanelHost)));
  g.push_back(remote_grant("https://" + std::string(settings::kSecondServiceHost)));
  g.push_back(remote_grant("https://*." + std::string(settings::kServiceDomain)));
  return g;
}

}  // namespace

Capability app_capability() {
  std::vector<CommandEntry> allowed;
  allowed.reserve(112);
  for (std::string_view c : detail::kOwnCommands) allowed.push_back({std::string(c), shell_grants()});
  for (const detail::CoreGroup& group : detail::core_groups())
    for (std::string_view c : group.default_set)
      allowed.push_back({"plugin:" + std::string(group.name) + "|" + std::string(c), shell_grants()});
  return Capability(std::move(allowed), {}, /*has_app_manifest=*/true);
}

}  // namespace brimo::context
