// Host parsing: IPv6 literals, opaque hosts, domains (through UTS #46
// processing) and IPv4 addresses in all the forms browsers accept.
#include "detail.h"

#include <unicode/uidna.h>

namespace brimo::url::detail {
namespace {

enum : std::uint8_t { kForbiddenHost = 1, kForbiddenDomain = 2 };

consteval std::array<std::uint8_t, 256> make_forbidden_table() {
  std::array<std::uint8_t, 256> t{};
  // Forbidden host code points (all ASCII).
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    t[static_cast<unsigned char>(c)] = kForbiddenHost | kForbiddenDomain;
  }
  // Forbidden domain code points add C0 controls, '%' and DEL.
  for (int c = 0; c <= 0x1f; ++c) t[c] |= kForbiddenDomain;
  t['%'] |= kForbiddenDomain;
  t[0x7f] |= kForbiddenDomain;
  return t;
}

constexpr std::array<std::uint8_t, 256> kForbidden = make_forbidden_table();

bool is_forbidden_host(unsigned char c) { return (kForbidden[c] & kForbiddenHost) != 0; }
bool is_forbidden_domain(unsigned char c) { return (kForbidden[c] & kForbiddenDomain) != 0; }

// --- IPv6 -------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(in[i]) : -1;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_hex(std::string& out, std::uint16_t v) {
  char buf[4];
  int len = 0;
  do {
    buf[len++] = "0123456789abcdef"[v & 0xf];
    v = static_cast<std::uint16_t>(v >> 4);
  } while (v != 0);
  while (len > 0) out.push_back(buf[--len]);
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    append_hex(out, a[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// --- IPv4 -------------------------------------------------------------------

// Values past 2^32 only need to be known as "too large", so they saturate.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x"/"0X" hexadecimal, leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      digit = -1;
    }
    if (digit < 0) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Whether the last label (ignoring one trailing empty label) is a number, in
// which case the host must be an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  std::string_view last = domain;
  if (!last.empty() && last.back() == '.') {
    if (last.size() == 1) return false;
    last.remove_suffix(1);
  }
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos) last.remove_prefix(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) {
      all_digits = false;
      break;
    }
  }
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  std::string_view parts[5];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = in.find('.', start);
    const auto part = in.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 5) return std::nullopt;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts[count - 1].empty() && count > 1) --count;
  if (count > 4) return std::nullopt;
  std::uint64_t numbers[4];
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void append_ipv4(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    unsigned v = (a >> (8 * i)) & 0xff;
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
    if (i != 0) out.push_back('.');
  }
}

// --- Domains ------------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
         ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Whether a domain needs UTS #46 processing: it has a non-ASCII byte or a
// label that starts with "xn--". Any other domain only gets lower-cased.
bool needs_idna(std::string_view domain) {
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return true;
    if ((i == 0 || domain[i - 1] == '.') && (c | 0x20) == 'x' && starts_with_xn(domain.substr(i))) {
      return true;
    }
  }
  return false;
}

// The UTS #46 processor with the options of the URL Standard's domain to
// ASCII (beStrict false): CheckBidi and CheckJoiners on, non-transitional,
// UseSTD3ASCIIRules off. ICU has no switch for CheckHyphens or
// VerifyDnsLength; their errors are ignored below instead. Made once; an
// ICU processor is immutable and safe to share between threads.
const UIDNA* uts46() {
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return processor;
}

// Errors that only CheckHyphens or VerifyDnsLength would make fatal.
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

using IdnaFunction = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                                 UErrorCode*);

// Runs one of ICU's UTF-8 IDNA conversions of `in`, appending its result to
// `out` (with a second try when ICU asks for more room). The input goes with
// its length, so every byte, U+0000 included, takes part. Returns ICU's
// error bits, or nothing when the conversion itself failed.
std::optional<std::uint32_t> run_idna(IdnaFunction convert, std::string_view in, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || in.size() > 0x3fffffff) return std::nullopt;
  const std::size_t at = out.size();
  std::size_t capacity = 2 * in.size() + 32;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + capacity);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = convert(idna, in.data(), static_cast<int32_t>(in.size()), out.data() + at,
                              static_cast<int32_t>(capacity), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      capacity = static_cast<std::size_t>(n);
      continue;
    }
    if (U_FAILURE(status) || n < 0) break;
    out.resize(at + static_cast<std::size_t>(n));
    return info.errors;
  }
  out.resize(at);
  return std::nullopt;
}

// With CheckHyphens off a label still must not begin with "xn--" once
// decoded, so that an "xn--" label never stands for another "xn--" label.
// ICU reports that case only as a hyphen in positions 3 and 4, so when it
// reported one the "xn--" labels of the result are decoded and looked at.
bool decodes_to_xn_label(std::string_view ascii) {
  std::size_t start = 0;
  std::string decoded;
  for (;;) {
    const auto dot = ascii.find('.', start);
    const auto label = ascii.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (starts_with_xn(label)) {
      decoded.clear();
      if (!run_idna(uidna_labelToUnicodeUTF8, label, decoded)) return true;  // refused
      if (starts_with_xn(decoded)) return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// UTS #46 ToASCII of the whole domain (well-formed UTF-8, percent-decoded),
// appended to `out`; the forbidden code point check comes after.
bool idna_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t at = out.size();
  const auto errors = run_idna(uidna_nameToASCII_UTF8, domain, out);
  if (!errors || (*errors & ~(kHyphenErrors | kLengthErrors)) != 0) return false;
  return (*errors & UIDNA_ERROR_HYPHEN_3_4) == 0 ||
         !decodes_to_xn_label(std::string_view(out).substr(at));
}

void append_lower(std::string& out, std::string_view ascii) {
  const std::size_t at = out.size();
  out.append(ascii);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = ascii_lower(static_cast<unsigned char>(out[i]));
}

// The tail of `out` from `at` is the domain in ASCII: it must not be empty
// and must hold no forbidden domain code point (nor anything but ASCII); when
// it ends in a number it must be an IPv4 address, which then replaces it in
// dotted form.
bool finish_domain(std::string& out, std::size_t at) {
  const std::string_view domain = std::string_view(out).substr(at);
  if (domain.empty()) return false;
  for (char c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || is_forbidden_domain(b)) return false;
  }
  if (!ends_in_a_number(domain)) return true;
  const auto v4 = parse_ipv4(domain);
  if (!v4) return false;
  out.resize(at);
  append_ipv4(out, *v4);
  return true;
}

bool parse_opaque_host(std::string_view in, std::string& out) {
  for (char c : in) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) return false;
  }
  append_encoded(out, in, kC0Control);
  return true;
}

}  // namespace

bool parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    append_ipv6(out, *address);
    return true;
  }
  if (!special) return parse_opaque_host(input, out);

  const std::size_t at = out.size();
  // The common case: plain ASCII without percent signs or "xn--" labels only
  // needs lower-casing.
  if (input.find('%') == std::string_view::npos && !needs_idna(input)) {
    append_lower(out, input);
    return finish_domain(out, at);
  }

  // UTF-8 decoding would turn an ill-formed sequence into U+FFFD, which
  // UTS #46 disallows, so such a domain fails here already.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return false;
  if (needs_idna(domain)) {
    if (!idna_to_ascii(domain, out)) return false;
  } else {
    append_lower(out, domain);
  }
  return finish_domain(out, at);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() && hex_value(static_cast<unsigned char>(in[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(in[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed.
// On failure `*bad` is how many bytes a replacing decoder consumes (the
// maximal ill-formed prefix, at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xbf;
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t len = utf8_sequence(s, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(s, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace brimo::url::detail
