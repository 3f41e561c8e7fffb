// Lossy UTF-8 decoding, white space and code-point cuts.
#include "unicode.h"

#include <gtest/gtest.h>

namespace shell = brimo::shell;

// A replacement covers the longest run that could still begin a valid sequence. E2 82 is such a
// run and gives one. ED may only be followed by 80 to 9F, so in ED A0 80 each byte stands alone
// and gives three.
TEST(Unicode, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::u32string decoded;
  } cases[] = {
      {"abc", U"abc"},
      {"\xD8\xB3", U"\u0633"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xFF", U"\uFFFD"},
      {"\x80\x80", U"\uFFFD\uFFFD"},
      {"\xE2\x82", U"\uFFFD"},           // truncated: one replacement
      {"\xE2\x82" "a", U"\uFFFDa"},      // the breaking byte is kept
      {"\xC0\xAF", U"\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xC2\x85", U"\u0085"},
      {"", U""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::decode_utf8_lossy(c.bytes), c.decoded) << c.bytes;
}

TEST(Unicode, WhiteSpaceAndBlank) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(shell::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // These look blank or invisible in part, but do not have the Unicode White_Space property; the
  // zero-width space U+200B is one of them.
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'\uFFFD', U'\x1F'}) {
    EXPECT_FALSE(shell::is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(shell::is_blank(""));
  EXPECT_TRUE(shell::is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(shell::is_blank(" x "));
  EXPECT_FALSE(shell::is_blank("\x85"));  // invalid: U+FFFD, not NEL
}

TEST(Unicode, FirstCodePoints) {
  // The limit counts code points: two of these letters are four bytes. A limit beyond the end
  // returns the whole text.
  EXPECT_EQ(shell::first_code_points("\xD8\xB3\xD8\xB3\xD8\xB3", 2), "\xD8\xB3\xD8\xB3");
  EXPECT_EQ(shell::first_code_points("ab", 5), "ab");
  EXPECT_EQ(shell::first_code_points("ab", 0), "");
}
