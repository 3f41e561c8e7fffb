// libFuzzer target: any parse result serializes to an href that parses back to
// the same href, with or without a base, and after a query parameter is set;
// every getter is a piece of href, and a special URL's host is plain
// lower-case ASCII with no forbidden domain code point.
//
// Input layout: the first byte picks the base (none, one of a few fixed ones,
// or a base taken from the input up to its first NUL byte); the rest is the
// text to parse.
#include "brimo/url/url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "url fuzz: %s\n  first:  \"%.*s\"\n  second: \"%.*s\"\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_round_trip(const brimo::url::Url& url, const brimo::url::Url* base) {
  const std::string href = url.href();
  const auto again = brimo::url::parse(href);
  if (!again) fail("href does not parse", href, "");
  if (again->href() != href) fail("href changes when parsed again", href, again->href());
  if (again->origin() != url.origin()) fail("origin changes when parsed again", url.origin(), again->origin());
  if (again->host() != url.host()) fail("host changes when parsed again", url.host(), again->host());
  if (base != nullptr) {
    const auto against_base = brimo::url::parse(href, base);
    if (!against_base || against_base->href() != href) {
      fail("absolute href changes against a base", href, against_base ? against_base->href() : "");
    }
  }
  // Every getter runs; their pieces are part of href.
  const std::string_view parts[] = {url.protocol(), url.username(), url.password(), url.hostname(),
                                    url.port(),     url.pathname(), url.search(),   url.hash()};
  for (const auto part : parts) {
    if (href.find(part) == std::string::npos) fail("getter value missing from href", href, part);
  }
  // A special URL's host is a lower-case ASCII domain (or an IP address)
  // without a single forbidden domain code point: nothing of the input's
  // host was let through unchecked.
  const std::string_view host = url.hostname();
  if (url.is_special() && !host.starts_with('[')) {
    for (const char ch : host) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') ||
          std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
        fail("special host holds a byte a domain cannot", href, host);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kBases[] = {
      "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13",
      "file:///C:/dir/file",
      "file://host/a/b",
      "sc://h/a/b?q#f",
      "sc:opaque?q",
      "http://[::1]:8080/a/",
  };
  constexpr std::size_t kFixed = sizeof kBases / sizeof kBases[0];
  const unsigned mode = data[0] % (kFixed + 2);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<brimo::url::Url> base;
  if (mode >= 1 && mode <= kFixed) {
    base = brimo::url::parse(kBases[mode - 1]);
    if (!base) fail("fixed base does not parse", kBases[mode - 1], "");
  } else if (mode == kFixed + 1) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) return 0;
    base = brimo::url::parse(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
    if (!base) return 0;
    check_round_trip(*base, nullptr);
  }

  auto url = brimo::url::parse(rest, base ? &*base : nullptr);
  if (!url) return 0;
  check_round_trip(*url, base ? &*base : nullptr);

  // Setting a query parameter keeps the URL well-formed; the value set reads back.
  const std::string value(rest.substr(0, rest.size() / 2));
  url->set_search_param("k", value);
  check_round_trip(*url, nullptr);
  const auto read = url->search_param("k");
  if (!read) fail("parameter just set is missing", url->href(), "");
  const auto reparsed = brimo::url::parse(url->href());
  if (!reparsed || reparsed->search_param("k") != read) fail("parameter changes when parsed again", url->href(), *read);
  return 0;
}
