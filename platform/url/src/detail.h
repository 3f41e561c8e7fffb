// Internal pieces shared by the parser, the host parser and the query helpers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimo::url::detail {

// Percent-encode sets, one bit each, so a single table look-up answers
// "does this byte get encoded in this component?".
enum EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
  kComponent = 1 << 6,
  kForm = 1 << 7,
};

consteval std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  const std::uint8_t all = 0xff;
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7e) t[c] = all;
  }
  // Each set contains the ones after it in this list of additions.
  add(" \"<>`", kFragment | kPath | kUserinfo | kComponent | kForm);
  add(" \"#<>", kQuery | kSpecialQuery | kPath | kUserinfo | kComponent | kForm);
  add("'", kSpecialQuery);
  add("?^`{}", kPath | kUserinfo | kComponent | kForm);
  add("/:;=@[\\]^|", kUserinfo | kComponent | kForm);
  add("$%&+,", kComponent | kForm);
  add("!'()~", kForm);
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set) { return (kEncodeTable[c] & set) != 0; }

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends byte `c`, percent-encoded when it is in `set`.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 0xf]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding on bytes: "%XY" with two hex digits becomes one byte, any
// other '%' stays as it is.
std::string percent_decode(std::string_view in);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Copy of `s` with every ill-formed UTF-8 sequence replaced by U+FFFD, the way
// a UTF-8 decoder with replacement reads it.
std::string replace_invalid_utf8(std::string_view s);

inline bool is_ascii_alpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(unsigned char c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c | 0x20 : c);
}

// The host parser. `special` is whether the URL's scheme is special (a
// non-special scheme gets an opaque host). The input is the raw host text from
// the URL (still percent-encoded). Appends the serialized host to `out`: a
// lower-case ASCII domain, a dotted IPv4 address, "[v6]" or an opaque host.
// Returns false when the host is not valid; `out` then holds a partial result.
bool parse_host(std::string_view input, bool special, std::string& out);

}  // namespace brimo::url::detail
