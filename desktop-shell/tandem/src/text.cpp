/*
 * Checks UTF-8 and trims Unicode white space from both ends of a text without copying it. Trimming
 * decodes one character at a time and relies on well-formed input, so callers check validity
 * first.
 */
#include "brimo/tandem/text.h"

#include <cstdint>
#include <optional>

#include "brimo/credstore/store.h"

namespace brimo::tandem {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

struct Decoded {
  std::uint32_t cp;
  std::size_t len;
};

// Decodes the well-formed sequence starting at `i` (the text is known to be
// valid UTF-8).
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The lead byte gives its low bits and each later byte adds six: E3 80 80 starts as 3 and ends
  // as 0x3000, length 3.
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len};
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return credstore::utf16_units(text).has_value(); }

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_at(s, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  // Stopping at begin keeps the two scans from crossing; for text that is all white space this
  // loop does not run and the result is empty.
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(s, start);
    if (!is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace brimo::tandem
