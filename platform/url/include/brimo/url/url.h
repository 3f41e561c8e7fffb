// WHATWG URL parsing and serialization.
//
// `parse` behaves as a browser's `new URL(input, base)`: the same input gives
// the same href, host and origin as the web view reports, so hosts the web view
// produced can be compared byte for byte with hosts parsed here.
#pragma once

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

class Url {
 public:
  // The URL API's getters, shaped as in a browser.
  std::string href() const;
  std::string protocol() const;  // "https:"
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;      // host and, when present, ":port"
  std::string hostname() const;  // host only; IPv6 in brackets
  std::string port() const;      // "" when default or absent
  std::string pathname() const { return path_; }
  std::string search() const;    // "" or "?query"
  std::string hash() const;      // "" or "#fragment"
  std::string origin() const;    // "scheme://host[:port]" or "null"

  // The scheme without the colon, lower case.
  const std::string& scheme() const { return scheme_; }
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

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialized host; meaningful when has_host_
  std::string path_;  // serialized path: "/seg/seg" or the opaque path
  std::string query_;
  std::string fragment_;
  std::int32_t port_ = -1;  // -1: none (or the scheme's default)
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
  bool special_ = false;
};

}  // namespace brimo::url
