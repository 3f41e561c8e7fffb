#include "icon_art.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brimo::icon_art {
namespace {

struct Rgba {
  double r, g, b, a;
};

// Signed distance from (x, y) to a rounded square centred at c, half-extent
// h, corner radius r (negative inside).
double rounded_square_distance(double x, double y, double c, double h, double r) {
  const double qx = std::abs(x - c) - (h - r);
  const double qy = std::abs(y - c) - (h - r);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

// The colour of one sample at (x, y) in unit coordinates (0..1).
Rgba sample(double x, double y) {
  if (rounded_square_distance(x, y, 0.5, 0.47, 0.2) > 0) return {0, 0, 0, 0};
  const double d = std::hypot(x - 0.5, y - 0.5);
  const bool ring = d >= 0.2 && d <= 0.31;
  const bool dot = d <= 0.085;
  if (ring || dot) return {255, 255, 255, 255};
  // A vertical gradient from a bright blue at the top to a deep blue.
  const double t = y;
  return {37 + (30 - 37) * t, 130 + (58 - 130) * t, 235 + (138 - 235) * t, 255};
}

void put_u16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, v & 0xffff);
  put_u16(s, v >> 16);
}
void put_be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string encode_bmp_member(const std::vector<std::uint8_t>& rgba, int size) {
  const int mask_row = ((size + 31) / 32) * 4;
  const std::uint32_t xor_bytes = static_cast<std::uint32_t>(size * size * 4);
  const std::uint32_t and_bytes = static_cast<std::uint32_t>(mask_row * size);
  std::string s;
  put_u32(s, 40);                                  // header size
  put_u32(s, static_cast<std::uint32_t>(size));    // width
  put_u32(s, static_cast<std::uint32_t>(size * 2));  // colour rows + mask rows
  put_u16(s, 1);                                   // planes
  put_u16(s, 32);                                  // bits per pixel
  put_u32(s, 0);                                   // no compression
  put_u32(s, xor_bytes + and_bytes);
  for (int i = 0; i < 4; ++i) put_u32(s, 0);       // resolution, palette
  for (int row = size - 1; row >= 0; --row) {
    for (int x = 0; x < size; ++x) {
      const std::uint8_t* p = &rgba[static_cast<std::size_t>((row * size + x) * 4)];
      s.push_back(static_cast<char>(p[2]));
      s.push_back(static_cast<char>(p[1]));
      s.push_back(static_cast<char>(p[0]));
      s.push_back(static_cast<char>(p[3]));
    }
  }
  for (int row = size - 1; row >= 0; --row) {
    std::string bits(static_cast<std::size_t>(mask_row), '\0');
    for (int x = 0; x < size; ++x) {
      if (rgba[static_cast<std::size_t>((row * size + x) * 4 + 3)] == 0)
        bits[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
    s += bits;
  }
  return s;
}

}  // namespace

std::vector<std::uint8_t> draw(int size) {
  constexpr int kSub = 4;  // samples per pixel along each axis
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size * size * 4));
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double x = (px + (sx + 0.5) / kSub) / size;
          const double y = (py + (sy + 0.5) / kSub) / size;
          const Rgba c = sample(x, y);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      std::uint8_t* p = &out[static_cast<std::size_t>((py * size + px) * 4)];
      const long alpha = std::lround(a / (kSub * kSub));
      if (alpha == 0) continue;  // stays (0, 0, 0, 0)
      p[0] = static_cast<std::uint8_t>(std::lround(r / a));
      p[1] = static_cast<std::uint8_t>(std::lround(g / a));
      p[2] = static_cast<std::uint8_t>(std::lround(b / a));
      p[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return out;
}

std::string encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size * (size * 4 + 1)));
  for (int row = 0; row < size; ++row) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(row * size * 4)]),
               static_cast<std::size_t>(size * 4));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(size));
  put_be32(ihdr, static_cast<std::uint32_t>(size));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, filter 0, no interlace
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

std::string encode_ico(const std::vector<int>& sizes) {
  std::vector<std::string> members;
  for (int size : sizes) {
    const auto rgba = draw(size);
    members.push_back(size >= 256 ? encode_png(rgba, size) : encode_bmp_member(rgba, size));
  }
  std::string out;
  put_u16(out, 0);  // reserved
  put_u16(out, 1);  // icon
  put_u16(out, static_cast<unsigned>(sizes.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto dim = static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out.push_back(dim);   // width (0 means 256)
    out.push_back(dim);   // height
    out.push_back('\0');  // palette size
    out.push_back('\0');  // reserved
    put_u16(out, 1);      // planes
    put_u16(out, 32);     // bits per pixel
    put_u32(out, static_cast<std::uint32_t>(members[i].size()));
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(members[i].size());
  }
  for (const auto& m : members) out += m;
  return out;
}

}  // namespace brimo::icon_art
