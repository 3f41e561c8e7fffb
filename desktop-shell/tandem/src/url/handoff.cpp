#include <algorithm>
#include <cstddef>

#include "brimo/settings.h"
#include "brimo/tandem/text.h"
#include "brimo/tandem/url.h"

namespace brimo::tandem {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string next_path(std::string_view address) {
  // Unicode trimming needs well-formed text; other text is trimmed of ASCII
  // white space only.
  std::string_view trimmed = address;
  if (is_valid_utf8(trimmed)) {
    trimmed = trim_unicode_ws(trimmed);
  } else {
    const auto first = trimmed.find_first_not_of(" \t\n\v\f\r");
    trimmed = first == std::string_view::npos ? std::string_view() : trimmed.substr(first);
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t\n\v\f\r") + 1);
  }
  // What a browser reads: tab, line feed and carriage return are dropped
  // wherever they stand, and in the path "\" is a "/". Both are applied
  // before the leading slashes collapse, so that no "/\host" or "/<tab>/host"
  // is left for a browser to read as an address on another host.
  std::string s;
  s.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  if (const auto sep = s.find("://"); sep != std::string::npos) s.erase(0, sep + 3);
  const auto start = s.find_first_of("/\\?#");
  if (start == std::string::npos) return "/";
  std::string path = s.substr(start);
  const auto path_end = std::min(path.find_first_of("?#"), path.size());
  std::replace(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(path_end), '\\', '/');
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::size_t leading = 0;
  while (path.size() - leading > 1 && path[leading] == '/' && path[leading + 1] == '/') ++leading;
  path.erase(0, leading);
  return path.empty() ? "/" : path;
}

std::string session_url(std::string_view origin, std::string_view ticket, std::string_view path) {
  std::string url(origin);
  url += "/api/sso/session?ticket=";
  url += percent_encode(ticket);
  url += "&next=";
  url += percent_encode(path);
  return url;
}

std::string session_url(std::string_view ticket, std::string_view path) {
  return session_url(settings::kServiceOrigin, ticket, path);
}

}  // namespace brimo::tandem
