/*
 * Checks how a panel address is reduced to a path on the service's own site and how that path
 * travels in the session address. next_path does the reduction, percent_encode escapes text byte
 * by byte, and session_url joins origin, ticket and path. Besides fixed tables, the path is
 * resolved as a browser would resolve it, over a large set of generated texts, to prove that the
 * host never changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimo/settings.h"
#include "brimo/tandem/url.h"
#include "brimo/url/url.h"

namespace {

using brimo::tandem::next_path;
using brimo::tandem::percent_encode;
using brimo::tandem::session_url;

TEST(NextPath, KeepsOnlyTheSameSitePath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13",
       "/app/vendra?standalone=1&sv=1.1.0.13"},
      {"https://app.brimo.example", "/"},
      {"", "/"},
      {"   ", "/"},
      {"https://h?x", "/?x"},
      {"https://h#f", "/#f"},
      {"https://h///a", "/a"},
      {"//a//b", "/a//b"},
      {"h//a//b", "/a//b"},
      {"https://h/p?next=https://evil.example/x", "/p?next=https://evil.example/x"},
      {"/p?next=https://evil.example/x?y", "/x?y"},
      {"/p?next=https://evil.example", "/"},
      {"https://h//evil.example/x", "/evil.example/x"},
      {"  https://h/a b \n", "/a b"},
      {"\xe3\x80\x80https://h/x\xc2\xa0", "/x"},
      {"https://h/", "/"},
      {"https://h//", "/"},
      {"relative", "/"},
      {"a?b", "/?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_path(c.in), c.out) << '"' << c.in << '"';
}

// Where a browser sends a page that redirects to `next` on the service.
std::string landing_host(const std::string& next) {
  // Resolving against a base is what exposes a bad result: "//evil.test" would take only the
  // scheme from the base and land on evil.test.
  const auto base = brimo::url::parse("https://service.test/api/sso/session?ticket=t");
  const auto target = brimo::url::parse(next, &*base);
  // An address that does not parse gives a text that can never equal the expected host, so it
  // fails the check too.
  return target ? std::string(target->hostname()) : "(no address)";
}

// A browser reads "\" as "/" in an https address and drops tab, line feed
// and carriage return wherever they stand; next must be a path on the
// service's own host after that too.
TEST(NextPath, NeverLeavesTheServicesHostForABrowser) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://panel.brimo.test/\\www.other.test/app/handoff", "/www.other.test/app/handoff"},
      {"https://panel.brimo.test/\t/www.other.test/app/handoff", "/www.other.test/app/handoff"},
      {"https://h/\\", "/"},
      {"https://h\\\\evil.test/x", "/evil.test/x"},
      {"https://h/\n/evil.test", "/evil.test"},
      {"https://h/\r\n\t\\evil.test", "/evil.test"},
      {"https://h/\t\\\t/evil.test", "/evil.test"},
      {"https:/\t/h//evil.test", "/evil.test"},
      {"https:\\\\evil.test\\x", "/evil.test/x"},
      {"https:/\\evil.test/x", "/evil.test/x"},
      {"/\\", "/"},
      {"\\\\", "/"},
      {"/\t/", "/"},
      {"\t\\\\evil.test", "/evil.test"},
      {"/p?next=https://evil.example\\\\x", "/x"},
      // the path's backslashes are slashes; a query's and a fragment's stay
      {"https://h/a\\b?c=\\d#\\e", "/a/b?c=\\d#\\e"},
      {"https://h/p?next=https://evil.example/\\x", "/p?next=https://evil.example/\\x"},
      {"https://h?\\\\x", "/?\\\\x"},
      // encoded forms are not decoded by a browser: a path on the same host
      {"https://h/%5C%5Cevil.test", "/%5C%5Cevil.test"},
      {"https://h/%2F%2Fevil.test", "/%2F%2Fevil.test"},
      {"https://h/%09/evil.test", "/%09/evil.test"},
  };
  for (const auto& c : cases) {
    // Each row is checked twice, for its exact text and for the host it leads to, so a wrong
    // expectation in the table cannot hide a change of host.
    const std::string next = next_path(c.in);
    EXPECT_EQ(next, c.out) << '"' << c.in << '"';
    EXPECT_EQ(landing_host(next), "service.test") << '"' << c.in << "\" -> \"" << next << '"';
  }

  // Every text of up to four of these pieces after a panel address.
  const std::vector<std::string> pieces = {"/", "\\", "\t", "\n", "\r", " ", "%5C", "%2F",
                                           "evil.test", ":", "?", "#", "@", "."};
  // Each round extends the texts of the round before by one piece. With 14 pieces this makes 14 +
  // 196 + 2744 + 38416 = 41370 tails, each tried after three heads.
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts) {
      for (const auto& p : pieces) longer.push_back(text + p);
    }
    texts = std::move(longer);
    for (const auto& tail : texts) {
      // The empty head makes the tail the whole input, which covers texts with no scheme or host
      // before them.
      for (const std::string head : {"https://panel.brimo.test/", "https://panel.brimo.test", ""}) {
        const std::string next = next_path(head + tail);
        // ASSERT stops at the first failure; one broken rule could otherwise print thousands of
        // messages.
        ASSERT_EQ(landing_host(next), "service.test") << '"' << head + tail << "\" -> \"" << next << '"';
      }
    }
  }
}

// Escaping works on bytes, not characters, so a two-byte letter gives two escapes. Hex digits are
// upper case and always two, as in %0A.
TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"?&=+#%", "%3F%26%3D%2B%23%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
      {"\n\x7f", "%0A%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// The path is escaped as a whole, so its own "&" becomes %26 and cannot start a new parameter of
// the outer query. A "+" in the ticket becomes %2B, since a form decoder would read it as a space.
TEST(SessionUrl, JoinsOriginTicketAndNext) {
  EXPECT_EQ(session_url("tick+et/1234567890", "/"),
            std::string(brimo::settings::kServiceOrigin) +
                "/api/sso/session?ticket=tick%2Bet%2F1234567890&next=%2F");
  EXPECT_EQ(session_url("https://127.0.0.1:8443", "t", "/app/vendra?a=1&b=2"),
            "https://127.0.0.1:8443/api/sso/session?ticket=t&next=%2Fapp%2Fvendra%3Fa%3D1%26b%3D2");
}

}  // namespace
