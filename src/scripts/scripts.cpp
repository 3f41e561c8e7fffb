// Page-start scripts and the offline page.
//
// Unicode character data for the string-literal quoting comes from ICU
// (u_charType for the general category, UCHAR_GRAPHEME_EXTEND for grapheme
// extenders).
#include "brimo/scripts/scripts.h"

#include "brimo/text/utf8.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimo::embedded {
extern const unsigned char bridge_js[];
extern const std::size_t bridge_js_size;
extern const unsigned char offline_html[];
extern const std::size_t offline_html_size;
}  // namespace brimo::embedded

namespace brimo::scripts {
namespace {
using text::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point from `in` at `pos` and advances `pos`. An ill-formed
// sequence gives U+FFFD and advances past its maximal well-formed prefix
// (at least one byte), the way the WHATWG and Unicode decoders do.
char32_t next_code_point(std::string_view in, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return kReplacement;
  }
  ++pos;
  for (int i = 0; i < need; ++i) {
    if (pos >= in.size()) return kReplacement;
    const unsigned char b = byte(pos);
    if (b < lower || b > upper) return kReplacement;  // this byte starts the next read
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}


std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t pos = 0; pos < in.size();) append_utf8(out, next_code_point(in, pos));
  return out;
}

bool needs_escape(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// & < > " in that order, so the entities made by the later replacements are
// not escaped again; the apostrophe stays as it is.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string_view embedded(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string quote_js_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = next_code_point(utf8, pos);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\0':
        // "\0" before a digit would read as a legacy octal escape (an error
        // in strict code), so there the NUL is written as \u{0}.
        if (pos < utf8.size() && utf8[pos] >= '0' && utf8[pos] <= '9') {
          out += "\\u{0}";
        } else {
          out += "\\0";
        }
        continue;
      default: break;
    }
    if (needs_escape(cp)) {
      append_hex_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string_view bridge_script() {
  return embedded(brimo::embedded::bridge_js, brimo::embedded::bridge_js_size);
}

std::string main_window_script(std::string_view panel_start, std::string_view boot_lang) {
  const std::string_view bridge = bridge_script();
  std::string out;
  out.reserve(bridge.size() + panel_start.size() + boot_lang.size() + 64);
  out += "window.__BR_PANEL_URL=";
  out += quote_js_string(panel_start);
  out += ";\n";
  out += "window.__BR_BOOT_LANG=";
  out += quote_js_string(boot_lang);
  out += ";\n";
  out += bridge;
  return out;
}

std::string further_window_script(std::string_view panel_url) {
  const std::string_view bridge = bridge_script();
  std::string out;
  out.reserve(bridge.size() + panel_url.size() + 32);
  out += "window.__BR_PANEL_URL=";
  out += quote_js_string(panel_url);
  out += ";\n";
  out += bridge;
  return out;
}

std::string offline_page(std::string_view title, int web_error_status, std::string_view retry_address) {
  const std::string safe_title = escape_html(valid_utf8(title));
  const std::string error_line =
      escape_html("\xDA\xA9\xD8\xAF\xD9\x90 \xD8\xAE\xD8\xB7\xD8\xA7 \xC2\xB7 error " +  // کدِ خطا · error
                  std::to_string(web_error_status));
  std::string retry;
  for (char ch : quote_js_string(retry_address)) {
    if (ch == '<') {
      retry += "\\u{3c}";
    } else {
      retry += ch;
    }
  }

  // One pass over the template, so that a field's text is never taken for a
  // placeholder.
  struct Field {
    std::string_view placeholder;
    const std::string& value;
  };
  const Field fields[] = {
      {"{{TITLE}}", safe_title},
      {"{{ERROR_LINE}}", error_line},
      {"{{RETRY_ADDRESS}}", retry},
  };
  const std::string_view tpl = embedded(brimo::embedded::offline_html, brimo::embedded::offline_html_size);
  std::string out;
  out.reserve(tpl.size() + 2 * safe_title.size() + retry.size() + 64);
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const std::size_t open = tpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(tpl, pos, open - pos);
    const Field* hit = nullptr;
    for (const Field& f : fields) {
      if (tpl.substr(open).starts_with(f.placeholder)) {
        hit = &f;
        break;
      }
    }
    if (hit) {
      out += hit->value;
      pos = open + hit->placeholder.size();
    } else {
      out += "{{";
      pos = open + 2;
    }
  }
  out.append(tpl, pos);
  return out;
}

}  // namespace brimo::scripts
