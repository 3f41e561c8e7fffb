// The body parsing step of a page call. Nesting is limited here, before
// anything recursive (argument copies, serialisation to pages) ever sees the
// value: a body nested deeper than kMaxBodyDepth is refused like any other
// body that is not JSON. The reader keeps its own stack of open containers
// on the heap and never recurses.
//
// Large bodies are mostly one long string (an update chunk, a text to
// speak), so strings are where the time goes: the closing quote is found
// eight bytes at a time, and a string of plain ASCII text without escapes
// (base64, for one) is copied once, straight into its value. Only a string
// with escapes or multi-byte characters is decoded byte by byte.
#include "body.h"

#include "brimo/text/utf8.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace brimo::webview::detail {

namespace {

using nlohmann::json;
using text::append_utf8;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of the eight bytes in `w` ends a run of plain string text: a
// quote, a backslash, a control character or a byte of a multi-byte
// character. (The usual exact tests for "some byte is zero" and "some byte
// is below n".)
bool has_special(std::uint64_t w) {
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHighBits)) != 0;
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of four hex digits at p (p + 4 <= end checked by the caller).
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}


// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Numbers beyond what the fast conversion reports (underflow to zero,
// overflow) are converted as the C library does, independent of the
// process's locale.
double strtod_c(const char* first, const char* last) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(first, last);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  std::optional<json> run() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      // A byte order mark is skipped; anything else starting with its first
      // byte is not JSON.
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return std::nullopt;
      p_ += 3;
    }
    json root;
    if (!read(root)) return std::nullopt;
    return root;
  }

 private:
  enum class Next { Value, Key, AfterValue };

  bool read(json& root) {
    Next next = Next::Value;
    for (;;) {
      switch (next) {
        case Next::Value:
          if (!value(root, next)) return false;
          break;
        case Next::Key:
          if (!key()) return false;
          next = Next::Value;
          break;
        case Next::AfterValue: {
          skip_space();
          if (open_.empty()) return p_ == end_ || *p_ == '\0';  // a NUL byte ends the text
          if (p_ == end_) return false;
          const bool array = open_.back()->is_array();
          const char c = *p_++;
          if (c == ',') {
            next = array ? Next::Value : Next::Key;
          } else if (c == (array ? ']' : '}')) {
            open_.pop_back();
          } else {
            return false;
          }
          break;
        }
      }
    }
  }

  // One value; a container is opened (and, when empty, closed again).
  bool value(json& root, Next& next) {
    skip_space();
    if (p_ == end_) return false;
    next = Next::AfterValue;
    switch (*p_) {
      case '{':
      case '[': {
        const bool array = *p_ == '[';
        if (open_.size() >= max_depth_) return false;
        ++p_;
        open_.push_back(place(root, array ? json(json::value_t::array) : json(json::value_t::object)));
        skip_space();
        if (p_ != end_ && *p_ == (array ? ']' : '}')) {
          ++p_;
          open_.pop_back();
        } else if (!array) {
          next = Next::Key;
        } else {
          next = Next::Value;
        }
        return true;
      }
      case '"': {
        std::string text;
        if (!string(text)) return false;
        place(root, json(std::move(text)));
        return true;
      }
      case 't':
        return literal("true", json(true), root);
      case 'f':
        return literal("false", json(false), root);
      case 'n':
        return literal("null", json(nullptr), root);
      default: {
        json number;
        if (!this->number(number)) return false;
        place(root, std::move(number));
        return true;
      }
    }
  }

  // A key and its colon; the key's slot in the innermost object (a
  // repeated key keeps its last value: the slot is the same).
  bool key() {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    std::string name;
    if (!string(name)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    slot_ = &open_.back()->get_ref<json::object_t&>()[std::move(name)];
    return true;
  }

  // Where the value goes: the root, the end of the innermost array, or the
  // slot of the innermost object's last key. A pointer stays valid while its
  // container is open: values are only added to the innermost.
  json* place(json& root, json&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool literal(std::string_view word, json v, json& root) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    place(root, std::move(v));
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A string from its opening quote on.
  bool string(std::string& out) {
    const char* const first = ++p_;
    // Find the closing quote: eight plain bytes at a time, an escape as the
    // backslash and the character after it.
    const char* q = first;
    bool plain = true;  // nothing to decode or check on the way
    for (;;) {
      while (end_ - q >= 8 && !has_special(load8(q))) q += 8;
      if (q == end_) return false;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        if (end_ - q < 2) return false;
        q += 2;
      } else if (c < 0x20) {
        return false;  // control characters must be escaped
      } else {
        if (c >= 0x80) plain = false;
        ++q;
      }
    }
    p_ = q + 1;
    if (plain) {
      out.assign(first, q);
      return true;
    }
    return decode(first, q, out);
  }

  // The text of a string between its quotes, with escapes and multi-byte
  // characters; the decoded text is never longer.
  static bool decode(const char* r, const char* const last, std::string& out) {
    out.reserve(static_cast<std::size_t>(last - r));
    while (r != last) {
      const char* run = r;
      while (last - r >= 8 && !has_special(load8(r))) r += 8;
      while (r != last && plain_byte(static_cast<unsigned char>(*r))) ++r;
      out.append(run, r);
      if (r == last) break;
      const auto c = static_cast<unsigned char>(*r);
      if (c >= 0x80) {
        const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(r),
                                          reinterpret_cast<const unsigned char*>(last));
        if (n == 0) return false;
        out.append(r, n);
        r += n;
        continue;
      }
      if (c != '\\') return false;
      // The closing quote was found past every escape: one more byte is here.
      const char e = r[1];
      r += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (last - r < 4) return false;
          const int unit = hex4(r);
          if (unit < 0) return false;
          r += 4;
          std::uint32_t cp = static_cast<std::uint32_t>(unit);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (last - r < 6 || r[0] != '\\' || r[1] != 'u') return false;
            const int low = hex4(r + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            r += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;  // a low surrogate on its own
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer that fits is
  // kept as one (unsigned when not negative), anything else is converted to
  // double precision and must be finite.
  bool number(json& out) {
    const char* const first = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const char* const digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* const digits_end = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (const char* d = digits; d != digits_end && !overflow; ++d)
        overflow = __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                   __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(*d - '0'), &magnitude);
      if (!overflow && !negative) {
        out = magnitude;
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;  // of the smallest int64
      if (!overflow && magnitude <= kMinMagnitude) {
        out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(first, p_, v);
    if (ec == std::errc::result_out_of_range) {
      v = strtod_c(first, p_);
    } else if (ec != std::errc() || end != p_) {
      return false;
    }
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  // The open objects and arrays, outermost first.
  std::vector<json*> open_;
  json* slot_ = nullptr;
};

}  // namespace

std::optional<nlohmann::json> parse_call_body(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).run();
}

}  // namespace brimo::webview::detail
