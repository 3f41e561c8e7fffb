/*
 * Checks the generated application context: its configuration record, package data, window icon,
 * authority tables and embedded page, and the version parser. The fixture generates one context
 * for its whole suite and hands it to the tests as const, so they can run in any order. The
 * EmbeddedAssets and SemanticVersion tests build their own values and need no fixture.
 */
#include "brimo/context/app_context.h"
#include "brimo/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace brimo::context {
namespace {

// Binary mode keeps line feeds and byte counts as they are on disk, which the comparison with the
// embedded page depends on. A file that can't be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a..b" gives "a", "", "b", and an empty
// input gives one empty piece. The tests rely on this to notice empty identifier segments and a
// final line feed.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return out;
    start = at + 1;
  }
}

class GeneratedContext : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. generate_context must fill the optional, because
  // ctx() dereferences it without checking.
  static void SetUpTestSuite() {
    ctx_ = new std::optional<AppContext>;
    generate_context(*ctx_, EmbeddedAssets{});
  }
  static void TearDownTestSuite() { delete ctx_; }
  static const AppContext& ctx() { return **ctx_; }
  static std::optional<AppContext>* ctx_;
};
std::optional<AppContext>* GeneratedContext::ctx_ = nullptr;

TEST_F(GeneratedContext, ConfigurationRecord) {
  const Config& c = ctx().config;
  EXPECT_EQ(c.product_name, "Brimo-vendra");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, settings::kAppIdentifier);
  EXPECT_FALSE(c.publisher.has_value());
  EXPECT_EQ(c.frontend_dist, "../dist-stub");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.with_global_page_api);
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_FALSE(c.dev_csp.has_value());
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"desktop-icons/32x32.png", "desktop-icons/128x128.png",
                                      "desktop-icons/128x128@2x.png", "desktop-icons/icon.png",
                                      "desktop-icons/icon.ico"}));
}

// The boot-language rule reads the maker from the identifier's second
// segment because no publisher is set.
TEST_F(GeneratedContext, IdentifierIsReverseDomainWithMakerSecond) {
  const auto parts = split(ctx().config.identifier, '.');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "brimo");
  for (const auto& p : parts) {
    EXPECT_FALSE(p.empty());
    for (char ch : p) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << ctx().config.identifier;
  }
}

TEST_F(GeneratedContext, PackageInformation) {
  const PackageInfo& p = ctx().package_info;
  EXPECT_EQ(p.name, "Brimo-vendra");
  // The two empty strings are the pre-release and build parts, so to_string() adds neither "-" nor
  // "+" and the text equals the configured version.
  EXPECT_EQ(p.version, (SemanticVersion{1, 1, 0, "", ""}));
  EXPECT_EQ(p.version.to_string(), "1.1.0");
  EXPECT_EQ(p.version.to_string(), ctx().config.version);
  EXPECT_EQ(p.authors, "Brimo");
  // One space each side of an EM DASH (U+2014, UTF-8 E2 80 94).
  EXPECT_EQ(p.description, "Brimo desktop standalone \xE2\x80\x94 vendra");
  EXPECT_EQ(p.package_name, "brimo_vendra");
}

TEST_F(GeneratedContext, HoldsIconsPatternAndAuthority) {
  EXPECT_FALSE(ctx().app_icon.has_value());
  EXPECT_EQ(ctx().default_window_icon.width, 16u);
  EXPECT_EQ(ctx().default_window_icon.height, 16u);
  // 16 x 16 pixels of four bytes each: 1024.
  EXPECT_EQ(ctx().default_window_icon.rgba.size(), 1024u);
  // Borrowed, not copied.
  EXPECT_EQ(ctx().default_window_icon.rgba.data(), default_window_icon().rgba.data());
  EXPECT_EQ(ctx().pattern, Pattern::Direct);
  EXPECT_EQ(ctx().authority.manifests.size(), 11u);
  EXPECT_EQ(ctx().authority.capability.allowed_commands().size(), 112u);
  EXPECT_TRUE(ctx().authority.capability.has_app_manifest());
  // The fixture passed in a temporary EmbeddedAssets that is long gone, so this look-up also shows
  // that the context keeps usable assets.
  ASSERT_NE(ctx().assets, nullptr);
  EXPECT_TRUE(ctx().assets->get("/index.html").has_value());
}

TEST(EmbeddedAssets, IndexPageDecompressesToThePlaceholder) {
  const EmbeddedAssets assets;
  const std::optional<std::string> page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 472u);
  EXPECT_EQ(*page, read_file(BRIMO_ASSETS_DIR "/index.html"));

  const auto lines = split(*page, '\n');
  ASSERT_EQ(lines.size(), 10u);  // nine lines, each ended by a line feed
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(lines[1], "<!--");
  EXPECT_EQ(lines[7], "-->");  // a comment of seven lines
  EXPECT_EQ(lines[8], "<html><body></body></html>");
  EXPECT_EQ(lines[9], "");
  for (int i = 2; i < 7; ++i) EXPECT_EQ(lines[i].find("--"), std::string::npos) << lines[i];
}

TEST(EmbeddedAssets, StoredCompressedWithA22BitWindow) {
  const EmbeddedAssets assets;
  ASSERT_EQ(assets.entries().size(), 1u);
  const StoredAsset& a = assets.entries()[0];
  EXPECT_EQ(a.key, "/index.html");
  // The first byte is read below, so an empty asset has to stop the test here.
  ASSERT_FALSE(a.bytes.empty());
  EXPECT_LT(a.bytes.size(), 472u);
  // WBITS: a set first bit, then 22 - 17 = 5 in the next three bits.
  EXPECT_EQ(a.bytes[0] & 0x0F, 0x0B);
  // Each look-up decompresses anew into a buffer of its own.
  EXPECT_EQ(assets.get("/index.html"), assets.get("/index.html"));
  EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

TEST(EmbeddedAssets, OtherKeysGiveNothing) {
  const EmbeddedAssets assets;
  // Keys match exactly: no case folding, no trimming, no added or collapsed slashes.
  for (std::string_view key : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                               "/index.html ", "//index.html", "/other.html"})
    EXPECT_FALSE(assets.get(key).has_value()) << key;
}

TEST(SemanticVersion, Parsing) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> want;
  };
  // Numbers go up to 18446744073709551615, the largest 64-bit value; one more is refused instead
  // of wrapping to 0. A leading zero is refused in the core numbers and in a numeric pre-release
  // part ("1.1.0-01"), yet kept as text in the build part ("1.2.3+001").
  const Case cases[] = {
      {"1.1.0", SemanticVersion{1, 1, 0, "", ""}},
      {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", SemanticVersion{10, 20, 30, "rc.1", "build.5"}},
      {"1.2.3+001", SemanticVersion{1, 2, 3, "", "001"}},
      {"18446744073709551615.0.0", SemanticVersion{18446744073709551615ull, 0, 0, "", ""}},
      {"", std::nullopt},
      {"1.1", std::nullopt},
      {"1.1.0.13", std::nullopt},
      {"01.1.0", std::nullopt},
      {"1.1.0-", std::nullopt},
      {"1.1.0+", std::nullopt},
      {"1.1.0-01", std::nullopt},
      {"1.1.0-a..b", std::nullopt},
      {"a.b.c", std::nullopt},
      {" 1.1.0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_semantic_version(c.text), c.want) << c.text;
    // Each accepted text must come back unchanged, so no part is lost or normalised on the way.
    if (c.want) {
      EXPECT_EQ(c.want->to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace brimo::context
