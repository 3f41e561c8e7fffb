/*
 * Checks the committed icon files against each other, against the window icon built into the
 * program and against the drawing code that produces them. Small byte readers take the ICO and PNG
 * headers apart here, so the checks do not depend on the encoders being tested. The ICO group is
 * split into its members first; the tests then look at sizes, at single pixels and at whole files.
 */
#include "brimo/context/app_context.h"
#include "icon_art.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace brimo::context {
namespace {

const std::string kAssets = BRIMO_ASSETS_DIR;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian, as in ICO and bitmap headers: it starts at the highest byte, so 28 00 00 00 gives
// 40. At most four bytes fit the result. at() throws on a truncated file instead of reading past
// its end.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}
// Big-endian, as PNG stores its numbers: 00 00 02 00 gives 512.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// The size is in pixels, with the stored 0 already turned into 256. The data is the member's raw
// content, either a PNG or a bitmap without a file header.
struct IcoMember {
  int size;
  std::string data;
};

// Returns the members in directory order. The checks are EXPECT because ASSERT can't be used in a
// function that returns a value.
std::vector<IcoMember> ico_members(const std::string& ico) {
  std::vector<IcoMember> out;
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  const std::uint32_t count = le(ico, 4, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A 6-byte header, then 16 bytes for each entry: entry 2 starts at 38.
    const std::size_t e = 6 + 16 * i;
    const int w = static_cast<unsigned char>(ico.at(e)), h = static_cast<unsigned char>(ico.at(e + 1));
    EXPECT_EQ(w, h);
    EXPECT_EQ(le(ico, e + 4, 2), 1u);   // planes
    EXPECT_EQ(le(ico, e + 6, 2), 32u);  // bits per pixel
    // The width has a single byte, so 256 is stored as 0. The entry holds the length at 8 and the
    // offset at 12, the reverse of substr's order.
    out.push_back({w == 0 ? 256 : w, ico.substr(le(ico, e + 12, 4), le(ico, e + 8, 4))});
  }
  return out;
}

TEST(Icons, GroupHoldsTheSevenSizes) {
  const auto members = ico_members(read_file(kAssets + "/icons/brimo.ico"));
  std::vector<int> sizes;
  for (const auto& m : members) sizes.push_back(m.size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  for (const auto& m : members) {
    if (m.size == 256) {
      EXPECT_EQ(m.data.substr(0, 8), "\x89PNG\r\n\x1a\n");
    } else {
      // 40 is the length of the bitmap header, which such a member starts with.
      EXPECT_EQ(le(m.data, 0, 4), 40u) << m.size;
    }
  }
}

// The committed group's 16-pixel bitmap (BGRA, rows from the bottom, then a
// mask) is the default window icon (RGBA, rows from the top).
TEST(Icons, DefaultWindowIconIsTheGroups16PixelMember) {
  const auto members = ico_members(read_file(kAssets + "/icons/brimo.ico"));
  ASSERT_FALSE(members.empty());
  const std::string& bmp = members[0].data;
  ASSERT_EQ(members[0].size, 16);
  ASSERT_EQ(le(bmp, 0, 4), 40u);
  ASSERT_EQ(le(bmp, 4, 4), 16u);
  ASSERT_EQ(le(bmp, 8, 4), 32u);   // colour rows + mask rows
  ASSERT_EQ(le(bmp, 14, 2), 32u);
  ASSERT_EQ(le(bmp, 16, 4), 0u);   // uncompressed
  // Header 40, colours 1024, mask 64, together 1128. A mask row needs 16 bits but is padded to
  // four bytes.
  ASSERT_EQ(bmp.size(), 40u + 16 * 16 * 4 + 16 * 4);

  const Icon icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 1024u);
  std::size_t opaque = 0, transparent = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Flips the rows: the icon's top row, y = 0, is bitmap row 15 and starts at 40 + 15 * 64 =
      // 1000.
      const std::size_t src = 40 + static_cast<std::size_t>(((15 - y) * 16 + x) * 4);
      const std::uint8_t* want = &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
      const unsigned char b = bmp[src], g = bmp[src + 1], r = bmp[src + 2], a = bmp[src + 3];
      EXPECT_EQ(r, want[0]) << x << "," << y;
      EXPECT_EQ(g, want[1]) << x << "," << y;
      EXPECT_EQ(b, want[2]) << x << "," << y;
      EXPECT_EQ(a, want[3]) << x << "," << y;
      // The mask follows the colours and is flipped too. The leftmost pixel is the highest bit: x
      // = 9 is bit 6 of the row's second byte.
      const unsigned char mask_byte = bmp[40 + 1024 + static_cast<std::size_t>((15 - y) * 4 + x / 8)];
      // A set bit means transparent. Only alpha 0 sets it; a partly covered edge pixel stays 0.
      EXPECT_EQ((mask_byte >> (7 - x % 8)) & 1, a == 0 ? 1 : 0) << x << "," << y;
      opaque += a == 255;
      transparent += a == 0;
    }
  }
  // Not a blank image: a body of colour inside transparent corners.
  EXPECT_GT(opaque, 100u);
  EXPECT_GT(transparent, 0u);
}

TEST(Icons, PackagingFilesExist) {
  // The lambda returns a copy of the configuration, so the context can go out of scope.
  const Config config = [] {
    std::optional<AppContext> ctx;
    generate_context(ctx, EmbeddedAssets{});
    return ctx->config;
  }();
  const std::pair<std::string, std::uint32_t> pngs[] = {
      {"desktop-icons/32x32.png", 32}, {"desktop-icons/128x128.png", 128},
      {"desktop-icons/128x128@2x.png", 256}, {"desktop-icons/icon.png", 512}};
  for (const auto& [name, size] : pngs) {
    const std::string png = read_file(kAssets + "/" + name);
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so the reads below stay
    // inside the file. The chunk's type is at 12, the width at 16 and the height at 20.
    ASSERT_GT(png.size(), 33u) << name;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << name;
    EXPECT_EQ(be32(png, 16), size) << name;
    EXPECT_EQ(be32(png, 20), size) << name;
  }
  for (const std::string& name : config.bundle_icons)
    EXPECT_TRUE(std::filesystem::is_regular_file(kAssets + "/" + name)) << name;
  EXPECT_EQ(read_file(kAssets + "/desktop-icons/icon.ico"), read_file(kAssets + "/icons/brimo.ico"));
}

// The committed files are what the drawing gives today: a change to the
// drawing without running assets/make-icons.sh fails here.
TEST(Icons, CommittedFilesAreReproducible) {
  using namespace brimo::icon_art;
  // The order matters as well, since the encoded group is compared byte for byte.
  std::vector<int> sizes(std::begin(kGroupSizes), std::end(kGroupSizes));
  // Comparing inside EXPECT_TRUE keeps the binary content out of a failure message.
  EXPECT_TRUE(encode_ico(sizes) == read_file(kAssets + "/icons/brimo.ico"));
  for (int size : sizes)
    EXPECT_TRUE(encode_png(draw(size), size) ==
                read_file(kAssets + "/icons/brimo-" + std::to_string(size) + ".png"))
        << size;
  EXPECT_TRUE(encode_png(draw(512), 512) == read_file(kAssets + "/desktop-icons/icon.png"));
  EXPECT_TRUE(encode_png(draw(256), 256) == read_file(kAssets + "/desktop-icons/128x128@2x.png"));
  const auto drawn = draw(16);
  const Icon icon = default_window_icon();
  // With both ends given, std::equal also fails on different lengths.
  EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), icon.rgba.begin(), icon.rgba.end()));
}

}  // namespace
}  // namespace brimo::context
