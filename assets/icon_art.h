// The program's icon, drawn in code so every size comes from one source and
// the files can be made again byte for byte: a rounded blue square holding a
// white ring with a dot in its centre.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimo::icon_art {

// The sizes of the program's icon group, smallest first.
inline constexpr int kGroupSizes[] = {16, 24, 32, 48, 64, 128, 256};

// size x size pixels, RGBA, 8 bits per channel, straight alpha, rows from the
// top; a fully transparent pixel is (0, 0, 0, 0).
std::vector<std::uint8_t> draw(int size);

// A PNG file (colour type 6, no interlace, no ancillary chunks).
std::string encode_png(const std::vector<std::uint8_t>& rgba, int size);

// An icon group of the given sizes: members below 256 pixels as 32-bit
// bitmaps (BGRA, rows from the bottom, then a 1-bit mask set where the pixel
// is fully transparent), the 256-pixel member as PNG.
std::string encode_ico(const std::vector<int>& sizes);

}  // namespace brimo::icon_art
