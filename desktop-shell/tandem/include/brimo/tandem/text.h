// Small text helpers of the sign-in library.
#pragma once

#include <string_view>

namespace brimo::tandem {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text without Unicode white space (the White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. The text must be valid
// UTF-8; other bytes are never taken for white space.
std::string_view trim_unicode_ws(std::string_view text);

}  // namespace brimo::tandem
