// Small Unicode helpers over UTF-8 text: lossy decoding, white space, and
// cutting by code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimo::shell {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point that starts at `pos` and moves `pos` past it. An
// invalid sequence decodes as U+FFFD, one per maximal ill-formed subpart
// (the same replacement a browser's decoder makes). `pos` must be < size.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The whole text decoded, invalid sequences replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// True when every code point of the text is white space (the empty text
// included).
bool is_blank(std::string_view text);

// The first `count` code points of the text (all of it when it has fewer).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace brimo::shell
