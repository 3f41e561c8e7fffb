#include <gtest/gtest.h>

#include "brimo/settings.h"
#include "brimo/tandem/url.h"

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

TEST(SessionUrl, JoinsOriginTicketAndNext) {
  EXPECT_EQ(session_url("tick+et/1234567890", "/"),
            std::string(brimo::settings::kServiceOrigin) +
                "/api/sso/session?ticket=tick%2Bet%2F1234567890&next=%2F");
  EXPECT_EQ(session_url("https://127.0.0.1:8443", "t", "/app/vendra?a=1&b=2"),
            "https://127.0.0.1:8443/api/sso/session?ticket=t&next=%2Fapp%2Fvendra%3Fa%3D1%26b%3D2");
}

}  // namespace
