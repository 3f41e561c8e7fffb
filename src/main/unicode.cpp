/*
 * Reads UTF-8 that may be malformed, one code point at a time. next_code_point decodes at a
 * position and moves it on by at least one byte, so the loops of the other text functions end on
 * any input. A bad sequence becomes a replacement character rather than an error.
 */
#include "unicode.h"

namespace brimo::shell {

// `pos` must be below text.size(), because the lead byte is read unchecked.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int need = 0;
  char32_t cp = 0;
  // These bounds are narrowed for the second byte only and reset in the loop. E0 80 fails because
  // E0 needs at least A0 next.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lower = 0xA0;  // no overlong forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
    need = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    need = 3;
    cp = lead & 0x07;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  for (int i = 1; i <= need; ++i) {
    std::size_t at = pos + static_cast<std::size_t>(i);
    // E2 82 41 gives one replacement character for the first two bytes, then "A". In a sequence
    // cut short by the end of the text, `pos` lands on text.size().
    if (at >= text.size() || byte(at) < lower || byte(at) > upper) {
      // The byte that broke the sequence starts the next code point.
      pos = at;
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (byte(at) & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  pos += static_cast<std::size_t>(need) + 1;
  return cp;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is room enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_white_space(next_code_point(text, pos))) return false;
  }
  // Empty text counts as blank.
  return true;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos);
  // The cut falls between decoded code points, so no valid sequence is split. The result points
  // into the caller's text and must not outlive it.
  return text.substr(0, pos);
}

}  // namespace brimo::shell
