// WHATWG URL parsing and serialization.
//
// `parse` behaves as a browser's `new URL(input, base)`: the same input gives
// the same href, host and origin as the web view reports, so hosts the web view
// produced can be compared byte for byte with hosts parsed here. Domains go
// through UTS #46 (ICU) as in the web view. Where the web view departs from the
// URL Standard this parser keeps to the standard, the stricter side: a file
// URL's origin is "null" (the web view says "file://"), and an "xn--" label
// that decodes to another "xn--" label is refused (the web view takes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimo::url {

class Url;

// Parses `input` against `base` (may be null). Input that is not UTF-8 is read
// with each invalid sequence replaced by U+FFFD. Returns nothing when the input
// is not a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// A parsed URL. It holds its serialization (href) once; every getter is a view
// of a piece of it (origin too, except for the rare origins that are not one
// piece of href), so getters cost nothing. A view lives as long as the Url it
// came from and until the Url is changed.
class Url {
 public:
  // The URL API's getters, shaped as in a browser.
  const std::string& href() const { return href_; }
  std::string_view protocol() const { return piece(0, scheme_end_ + 1); }  // "https:"
  std::string_view username() const;
  std::string_view password() const;
  std::string_view host() const;      // host and, when present, ":port"
  std::string_view hostname() const;  // host only; IPv6 in brackets
  std::string_view port() const;      // "" when default or absent
  std::string_view pathname() const { return piece(path_start_, path_end()); }
  std::string_view search() const;    // "" or "?query"
  std::string_view hash() const;      // "" or "#fragment"
  std::string_view origin() const;    // "scheme://host[:port]" or "null"

  // The scheme without the colon, lower case.
  std::string_view scheme() const { return piece(0, scheme_end_); }
  // False for URLs such as "mailto:x" or "sc:/path" that have no host at all;
  // true for "file:///x" (empty host).
  bool has_host() const { return has_host_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const { return special_; }

  // The value of the first query parameter named `name` (the query read as
  // application/x-www-form-urlencoded), as URLSearchParams.get does.
  std::optional<std::string> search_param(std::string_view name) const;
  // URLSearchParams.set: the first parameter named `name` gets `value`, the
  // others of that name are removed, a new one is appended when none exists;
  // the query is then written back in form-urlencoded form.
  void set_search_param(std::string_view name, std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  static constexpr std::size_t kNone = std::string::npos;
  enum class OriginKind : std::uint8_t { kNull, kPrefix, kOwned };

  Url() = default;
  std::string_view piece(std::size_t from, std::size_t to) const {
    return std::string_view(href_).substr(from, to - from);
  }
  std::size_t path_end() const {
    return query_start_ != kNone ? query_start_ : fragment_start_ != kNone ? fragment_start_ : href_.size();
  }

  // href_ is: scheme ":" ["//" [username [":" password] "@"] hostname
  // [":" port]] ["/." when a hostless path starts with "//"] path
  // ["?" query] ["#" fragment]. The offsets mark its pieces.
  std::string href_;
  std::string origin_;            // only for OriginKind::kOwned
  std::size_t scheme_end_ = 0;    // the ':' after the scheme
  std::size_t username_end_ = 0;  // the ':' before the password, or the '@', or host_start_
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;      // the ':' before the port, or path_start_
  std::size_t path_start_ = 0;
  std::size_t query_start_ = kNone;     // the '?'
  std::size_t fragment_start_ = kNone;  // the '#'
  OriginKind origin_kind_ = OriginKind::kNull;
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool special_ = false;
};

}  // namespace brimo::url
