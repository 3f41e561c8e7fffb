// The configuration record, the package information, the default window
// icon, and generate_context, which puts them together with the assets, the
// manifests and the capability.
#include "brimo/context/app_context.h"
#include "brimo/settings.h"
#include "fatal.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace brimo::embedded {
extern const std::uint8_t window_icon_rgba[1024];
}

namespace brimo::context {

namespace detail {

[[noreturn]] void fatal_unparsable(std::string_view what) {
  // The location names the place in the shell's start-up where the context
  // is built, so a report of this line leads there.
  std::fprintf(stderr, "brimo: built-in %.*s does not parse (src/main:986:14)\n",
               static_cast<int>(what.size()), what.data());
  std::_Exit(EXIT_FAILURE);
}

}  // namespace detail

namespace {

constexpr std::string_view kProductName = "Brimo-vendra";
constexpr std::string_view kVersion = "1.1.0";

bool numeric_part(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a
// pre-release without leading zeros.
bool identifiers_valid(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      numeric &= digit;
    }
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    if (!identifiers_valid(v.build_metadata, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!identifiers_valid(v.pre_release, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!numeric_part(core.substr(0, d1), v.major) ||
      !numeric_part(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !numeric_part(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build_metadata.empty()) s += "+" + build_metadata;
  return s;
}

Icon default_window_icon() {
  return Icon{std::span<const std::uint8_t>(embedded::window_icon_rgba), 16, 16};
}

void generate_context(std::optional<AppContext>& out, EmbeddedAssets assets) {
  Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(settings::kAppIdentifier);
  config.frontend_dist = "../dist-stub";
  config.bundle_icons = {
      "desktop-icons/32x32.png", "desktop-icons/128x128.png", "desktop-icons/128x128@2x.png",
      "desktop-icons/icon.png",  "desktop-icons/icon.ico",
  };

  std::unique_ptr<Assets> boxed = std::make_unique<EmbeddedAssets>(std::move(assets));

  std::optional<SemanticVersion> version = parse_semantic_version(kVersion);
  if (!version) detail::fatal_unparsable("version \"1.1.0\"");
  PackageInfo package{std::string(kProductName), std::move(*version), "Brimo",
                      "Brimo desktop standalone \u2014 vendra", "brimo_vendra"};

  Manifests manifests = acl_manifests();
  Capability capability = app_capability();

  out.emplace(AppContext{std::move(config), std::move(boxed), default_window_icon(), std::nullopt,
                         std::move(package), Pattern::Direct,
                         RuntimeAuthority{std::move(manifests), std::move(capability)}});
}

AppContext generate_context() {
  std::optional<AppContext> out;
  generate_context(out, EmbeddedAssets{});
  return std::move(*out);
}

}  // namespace brimo::context
