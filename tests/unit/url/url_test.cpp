#include "brimo/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using brimo::url::parse;
using brimo::url::Url;

namespace {

// One parse: input against an optional base. `href` null means the parse must
// fail. `host` and `origin`, when given, are checked too.
struct Case {
  const char* input;
  const char* base;
  const char* href;
  const char* host = nullptr;
  const char* origin = nullptr;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\" base " + (c.base ? c.base : "(none)"));
    std::optional<Url> base;
    if (c.base != nullptr) {
      base = parse(c.base);
      ASSERT_TRUE(base.has_value()) << "base does not parse";
    }
    const auto url = parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url.has_value()) {
      ADD_FAILURE() << "does not parse; expected " << c.href;
      continue;
    }
    EXPECT_EQ(url->href(), c.href);
    if (c.host != nullptr) {
      EXPECT_EQ(url->host(), c.host);
    }
    if (c.origin != nullptr) {
      EXPECT_EQ(url->origin(), c.origin);
    }
    // A serialization parses back to itself.
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

constexpr const char* kNoBase = nullptr;

}  // namespace

TEST(Parse, SchemesAndPortsOfSpecialUrls) {
  check({
      {"HTTPS://PANEL.Brimo.Test:443/x", kNoBase, "https://panel.brimo.test/x", "panel.brimo.test",
       "https://panel.brimo.test"},
      {"https://example.org", kNoBase, "https://example.org/"},
      {"http://example.com:80/", kNoBase, "http://example.com/", "example.com"},
      {"http://example.com:0080/", kNoBase, "http://example.com/"},
      {"http://example.com:8080/", kNoBase, "http://example.com:8080/", "example.com:8080",
       "http://example.com:8080"},
      {"https://example.com:80/", kNoBase, "https://example.com:80/", "example.com:80"},
      {"http://example.com:/", kNoBase, "http://example.com/"},
      {"http://example.com:65535/", kNoBase, "http://example.com:65535/"},
      {"http://example.com:0/", kNoBase, "http://example.com:0/"},
      {"http://example.com:65536/", kNoBase, nullptr},
      {"http://example.com:99999999999999999999/", kNoBase, nullptr},
      {"http://example.com:8a/", kNoBase, nullptr},
      {"http://example.com:-1/", kNoBase, nullptr},
      {"ws://h:80/", kNoBase, "ws://h/", nullptr, "ws://h"},
      {"wss://h:443/", kNoBase, "wss://h/", nullptr, "wss://h"},
      {"ftp://u:p@h:21/f", kNoBase, "ftp://u:p@h/f", "h", "ftp://h"},
      {"wss://h:80/", kNoBase, "wss://h:80/"},
      {"https:h/p", kNoBase, "https://h/p"},
      {"https:///h/p", kNoBase, "https://h/p"},
      {"https:\\\\h\\p\\q", kNoBase, "https://h/p/q"},
      {"https://h\\a\\b", kNoBase, "https://h/a/b"},
      {"https://", kNoBase, nullptr},
      {"https:", kNoBase, nullptr},
      {"http://:80/", kNoBase, nullptr},
      {"a+b-c.d://h/", kNoBase, "a+b-c.d://h/"},
      {"1http://h/", kNoBase, nullptr},
      {"ht tp://h/", kNoBase, nullptr},
      {"", kNoBase, nullptr},
      {"example.org", kNoBase, nullptr},
  });
}

TEST(Parse, InputCleanup) {
  check({
      {"  \t https://example.org/ \n", kNoBase, "https://example.org/"},
      {"\x01\x1f https://a.b/\x1f\x7f", kNoBase, "https://a.b/%1F%7F"},  // DEL is no C0 control
      {"ht\ttp://exa\nmple.org/p\ra\tth", kNoBase, "http://example.org/path"},
      {"https://h/\xff\xfe", kNoBase, "https://h/%EF%BF%BD%EF%BF%BD"},
      {"https://h/\xe2\x82", kNoBase, "https://h/%EF%BF%BD"},
      {"https://h/\xed\xa0\x80", kNoBase, "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://h/\xc0\xaf", kNoBase, "https://h/%EF%BF%BD%EF%BF%BD"},
  });
}

TEST(Parse, DomainHosts) {
  check({
      {"https://exa mple.org", kNoBase, nullptr},
      {"https://ex%41mple.org", kNoBase, "https://example.org/", "example.org"},
      {"https://ex%2541mple.org", kNoBase, nullptr},
      {"https://EXAMPLE.org./", kNoBase, "https://example.org./"},
      {"https://a..b/", kNoBase, "https://a..b/"},
      {"https://-a-.ex--ample/", kNoBase, "https://-a-.ex--ample/"},
      {"https://ex_ample.org/", kNoBase, "https://ex_ample.org/"},
      {"https://ex%00ample/", kNoBase, nullptr},
      {"https://ex%7Fample/", kNoBase, nullptr},
      {"https://a<b/", kNoBase, nullptr},
      {"https://a>b/", kNoBase, nullptr},
      {"https://a^b/", kNoBase, nullptr},
      {"https://a|b/", kNoBase, nullptr},
      {"https://a%/", kNoBase, nullptr},
      {"https://a%25b/", kNoBase, nullptr},
      {"https://a%2Fb/", kNoBase, nullptr},
      {"https://a[b/", kNoBase, nullptr},
      {"https://%20/", kNoBase, nullptr},
      {"https://./", kNoBase, "https://./"},
      {"http://a.b.c?x", kNoBase, "http://a.b.c/?x"},
      {"http://h#f", kNoBase, "http://h/#f"},
  });
}

TEST(Parse, InternationalizedDomains) {
  check({
      {"https://bücher.example/", kNoBase, "https://xn--bcher-kva.example/",
       "xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.Example/", kNoBase, "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", kNoBase, "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", kNoBase, "https://xn--bcher-kva.example/"},
      {"https://faß.de/", kNoBase, "https://xn--fa-hia.de/"},
      {"https://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85"
       "\xef\xbc\x8e\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d/",  // full-width "example.com"
       kNoBase, "https://example.com/"},
      {"https://example\xe3\x80\x82" "com/", kNoBase, "https://example.com/"},
      {"https://example\xef\xbd\xa1" "com/", kNoBase, "https://example.com/"},
      {"https://ex\xc2\xad" "ample.org/", kNoBase, "https://example.org/"},  // soft hyphen
      {"https://xn--a.example/", kNoBase, nullptr},
      {"https://xn--/", kNoBase, nullptr},
      {"https://%C3%28.example/", kNoBase, nullptr},
      {"https://a\xe2\x80\x8d" "b.example/", kNoBase, nullptr},  // ZWJ outside its context
      {"https://\xef\xbc\x85" "41.com/", kNoBase, nullptr},      // full-width '%'
      {"https://\xef\xbc\x9c" "x/", kNoBase, nullptr},           // full-width '<'
      {"https://\xd0\xb0\xd1\x80\xd1\x80\xd3\x8f\xd0\xb5.com/", kNoBase, "https://xn--80ak6aa92e.com/"},
  });
}

// Domain to ASCII is UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off, CheckBidi and CheckJoiners on, non-transitional, over
// the whole domain; then the forbidden domain code point check.
TEST(Parse, DomainToAsciiIsUts46) {
  const std::string long_label = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "\xc3\xbc";  // 70 x U+00FC
    return s;
  }();
  const std::string long_label_ascii = "xn--tda" + std::string(69, 'a');
  const std::string long_href = "https://" + long_label + ".example/";
  const std::string long_expected = "https://" + long_label_ascii + ".example/";
  const std::string long_name = "https://" + std::string(300, 'a') + ".\xc3\xbc/";
  const std::string long_name_expected = "https://" + std::string(300, 'a') + ".xn--tda/";
  check({
      // Symbols and emoji (no IDNA2008 restriction on them).
      {"https://%e2%98%83", kNoBase, "https://xn--n3h/", "xn--n3h", "https://xn--n3h"},
      {"https://\xe2\x98\x83.net/", kNoBase, "https://xn--n3h.net/"},
      {"https://\xf0\x9f\x92\xa9.la/", kNoBase, "https://xn--ls8h.la/"},
      {"https://xn--ls8h.la/", kNoBase, "https://xn--ls8h.la/"},
      // Hyphens anywhere, also in non-ASCII labels (CheckHyphens off).
      {"https://-\xc3\xbc/", kNoBase, "https://xn----eha/"},
      {"https://\xc3\xbc-/", kNoBase, "https://xn----dha/"},
      {"https://a\xc3\xbc--/", kNoBase, "https://xn--a---hoa/"},
      {"https://ab--\xc3\xbc/", kNoBase, "https://xn--ab---3ra/"},
      {"https://-a.\xc3\xbc/", kNoBase, "https://-a.xn--tda/"},
      {"https://ab--c.\xc3\xbc/", kNoBase, "https://ab--c.xn--tda/"},
      // ASCII punctuation next to non-ASCII (UseSTD3ASCIIRules off).
      {"https://\xc3\x9f)/", kNoBase, "https://xn--)-pfa/"},
      // No DNS length limits (VerifyDnsLength off).
      {long_href.c_str(), kNoBase, long_expected.c_str()},
      {long_name.c_str(), kNoBase, long_name_expected.c_str()},
      // Non-transitional: sharp s and final sigma are kept.
      {"https://\xce\xb2\xcf\x8c\xce\xbb\xce\xbf\xcf\x82.com/", kNoBase, "https://xn--nxasmm1c.com/"},
      // Mapping: case folding, compatibility forms, ignored code points.
      {"https://\xc3\x89" "COLE.example/", kNoBase, "https://xn--cole-9oa.example/"},
      {"https://\xe2\x85\xa7.example/", kNoBase, "https://viii.example/"},
      {"https://%EF%BB%BFexample.com/", kNoBase, "https://example.com/"},  // U+FEFF is ignored
      {"https://bank\xc2\xad.example/", kNoBase, "https://bank.example/"},
      {"https://\xe2\x92\x88" "com/", kNoBase, nullptr},  // U+2488 is disallowed
      {"https://\xcc\x81" "a/", kNoBase, nullptr},        // leading combining mark
      // CheckJoiners: ZWNJ after a virama is allowed, elsewhere not.
      {"https://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xe0\xa4\xb7/", kNoBase, "https://xn--11b2ezcs70k/"},
      {"https://a\xe2\x80\x8c" "b/", kNoBase, nullptr},
      // CheckBidi over the whole domain: once one label is right-to-left,
      // every label must satisfy the bidi rule ("1a" does not).
      {"https://a.\xd7\x90\xd7\x91/", kNoBase, "https://a.xn--4dbc/"},
      {"https://1a.\xd7\x90\xd7\x91/", kNoBase, nullptr},
      {"https://\xd7\x90\xd7\x91.1a/", kNoBase, nullptr},
      {"https://1a.xn--4dbc/", kNoBase, nullptr},
      {"https://\xd7\x90\xd7\x91" "1.com/", kNoBase, "https://xn--1-zhcd.com/"},
      // "xn--" labels are decoded and validated.
      {"https://xn--zca/", kNoBase, "https://xn--zca/"},
      {"https://XN--ZCA.Example/", kNoBase, "https://xn--zca.example/"},
      {"https://Xn--Bcher-kva.example/", kNoBase, "https://xn--bcher-kva.example/"},
      {"https://xn--abc-/", kNoBase, nullptr},      // decodes to ASCII only
      {"https://xn--tca/", kNoBase, nullptr},       // decodes to a non-NFC label
      {"https://xn--a-ecp.ru/", kNoBase, nullptr},  // not valid Punycode for its text
      {"https://xn--xn---3ra/", kNoBase, nullptr},  // decodes to a label starting "xn--"
      {"https://xn--ab--c.example/", kNoBase, nullptr},
      {"https://a.xn--/", kNoBase, nullptr},
  });
}

// Every forbidden domain code point (the forbidden host code points, the other
// C0 controls, '%' and DEL) makes a special URL's host fail, wherever it sits
// in a label: ASCII, non-ASCII or "xn--". Not one byte of the host is dropped.
TEST(Parse, ForbiddenDomainCodePointsFailEveryLabel) {
  std::vector<unsigned char> forbidden;
  for (int c = 0; c < 0x80; ++c) {
    if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      forbidden.push_back(static_cast<unsigned char>(c));
    }
  }
  ASSERT_EQ(forbidden.size(), 47u);
  // "{}" is where the code point goes; `plain` is the href with nothing there,
  // which shows the template itself is a valid address.
  struct Template {
    const char* text;
    const char* plain;
  };
  const Template templates[] = {
      {"https://ab{}cd.example/", "https://abcd.example/"},
      {"https://{}ab.example/", "https://ab.example/"},
      {"https://example.ab{}/", "https://example.ab/"},
      {"https://\xc3\xa9{}anything-here.example/", "https://xn--anything-here-9gb.example/"},
      {"https://{}\xc3\xa9.example/", "https://xn--9ca.example/"},
      {"https://bank\xc2\xad{}x.example/", "https://bankx.example/"},
      {"https://b\xc3\xbc" "cher{}.example/", "https://xn--bcher-kva.example/"},
      {"https://\xe2\x98\x83{}.net/", "https://xn--n3h.net/"},
      {"https://xn--zca{}x/", "https://xn--zcax/"},
      {"https://xn--zca{}/", "https://xn--zca/"},
      {"https://{}xn--zca/", "https://xn--zca/"},
      {"https://a.xn--bcher-kva{}.example/", "https://a.xn--bcher-kva.example/"},
  };
  auto fill = [](std::string_view text, std::string_view with) {
    std::string out(text);
    out.replace(out.find("{}"), 2, with);
    return out;
  };
  for (const Template& t : templates) {
    SCOPED_TRACE(t.text);
    const auto plain = parse(fill(t.text, ""));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->href(), t.plain);
    for (unsigned char c : forbidden) {
      const char hex[] = "0123456789ABCDEF0123456789abcdef";
      std::vector<std::string> forms = {
          {'%', hex[c >> 4], hex[c & 0xf]},
          {'%', hex[16 + (c >> 4)], hex[16 + (c & 0xf)]},
      };
      // Unencoded too, where the code point is not one that ends the host,
      // splits the authority or is stripped from the input.
      if (std::string_view("\t\n\r#/:?@[\\]%").find(static_cast<char>(c)) == std::string_view::npos) {
        forms.emplace_back(1, static_cast<char>(c));
      }
      for (const std::string& form : forms) {
        const std::string input = fill(t.text, form);
        const auto url = parse(input);
        EXPECT_FALSE(url.has_value()) << "code point 0x" << std::hex << int{c} << " as \"" << form
                                      << "\": " << input << " parsed as " << url->href();
      }
    }
  }
}

TEST(Parse, Ipv4Hosts) {
  check({
      {"http://0x7f.1/", kNoBase, "http://127.0.0.1/", "127.0.0.1"},
      {"http://0X7F000001/", kNoBase, "http://127.0.0.1/"},
      {"http://127.1/", kNoBase, "http://127.0.0.1/"},
      {"http://127.0.1/", kNoBase, "http://127.0.0.1/"},
      {"http://0177.0.0.01/", kNoBase, "http://127.0.0.1/"},
      {"http://2130706433/", kNoBase, "http://127.0.0.1/"},
      {"http://4294967295/", kNoBase, "http://255.255.255.255/"},
      {"http://192.168.257/", kNoBase, "http://192.168.1.1/"},
      {"http://1.2.3.4./", kNoBase, "http://1.2.3.4/"},
      {"http://0x.0x.0/", kNoBase, "http://0.0.0.0/"},
      {"http://00/", kNoBase, "http://0.0.0.0/"},
      {"https://%31%32%37.0.0.1/", kNoBase, "https://127.0.0.1/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", kNoBase, "http://127.0.0.1/"},  // full-width
      {"https://1.2.3.4.5", kNoBase, nullptr},
      {"http://1.2.3.4.5./", kNoBase, nullptr},
      {"http://4294967296/", kNoBase, nullptr},
      {"http://0x100000000/", kNoBase, nullptr},
      {"http://99999999999999999999999/", kNoBase, nullptr},
      {"http://256.0.0.1/", kNoBase, nullptr},
      {"http://1.2.3.256/", kNoBase, nullptr},
      {"http://1.2.65536/", kNoBase, nullptr},
      {"http://1.2.3.09/", kNoBase, nullptr},
      {"http://1.0xg/", kNoBase, "http://1.0xg/"},
      {"http://foo.09/", kNoBase, nullptr},
      {"http://foo.0x/", kNoBase, nullptr},
      {"http://foo.0x4/", kNoBase, nullptr},
      {"http://a.1.2.3.4/", kNoBase, nullptr},
      {"http://1..2/", kNoBase, nullptr},
      {"http://foo.1a/", kNoBase, "http://foo.1a/"},
      {"http://1.2.3.4x/", kNoBase, "http://1.2.3.4x/"},
      {"http://1.2..", kNoBase, "http://1.2../"},
      {"sc://0x7f.1/", kNoBase, "sc://0x7f.1/"},  // opaque hosts are not numbers
  });
}

TEST(Parse, Ipv6Hosts) {
  check({
      {"http://[::1]/", kNoBase, "http://[::1]/", "[::1]", "http://[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", kNoBase, "http://[::1]:8080/", "[::1]:8080"},
      {"http://[::]/", kNoBase, "http://[::]/"},
      {"http://[1:0::]/", kNoBase, "http://[1::]/"},
      {"http://[2001:DB8::0001]/", kNoBase, "http://[2001:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", kNoBase, "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", kNoBase, "http://[1::2:0:0:3:4]/"},
      {"http://[0:1:0:1:0:1:0:1]/", kNoBase, "http://[0:1:0:1:0:1:0:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", kNoBase, "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:2:3:4:5:6::]/", kNoBase, "http://[1:2:3:4:5:6::]/"},
      {"http://[::ffff:192.168.0.1]/", kNoBase, "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", kNoBase, "http://[1:2:3:4:5:6:102:304]/"},
      {"http://[%3A%3A1]/", kNoBase, nullptr},
      {"https://[::1", kNoBase, nullptr},
      {"http://[::1]x/", kNoBase, nullptr},
      {"http://[:1]/", kNoBase, nullptr},
      {"http://[1:]/", kNoBase, nullptr},
      {"http://[::1::]/", kNoBase, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", kNoBase, nullptr},
      {"http://[1:2:3:4:5:6:7]/", kNoBase, nullptr},
      {"http://[12345::]/", kNoBase, nullptr},
      {"http://[g::]/", kNoBase, nullptr},
      {"http://[::127.0.0.01]/", kNoBase, nullptr},
      {"http://[::1.2.3]/", kNoBase, nullptr},
      {"http://[::1.2.3.4.5]/", kNoBase, nullptr},
      {"http://[::256.0.0.1]/", kNoBase, nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", kNoBase, nullptr},
      {"http://[]/", kNoBase, nullptr},
      {"sc://[::1]:9/", kNoBase, "sc://[::1]:9/", "[::1]:9"},
      {"sc://[x]/", kNoBase, nullptr},
  });
}

TEST(Parse, Credentials) {
  check({
      {"https://user:pa:ss@example.org/", kNoBase, "https://user:pa%3Ass@example.org/", "example.org"},
      {"https://a@b@example.org/", kNoBase, "https://a%40b@example.org/"},
      {"https://us er:p w@h/", kNoBase, "https://us%20er:p%20w@h/"},
      {"https://:@example.org/", kNoBase, "https://example.org/"},
      {"https://@example.org/", kNoBase, "https://example.org/"},
      {"https://:pw@h/", kNoBase, "https://:pw@h/"},
      {"https://u;=[]^|@h/", kNoBase, "https://u%3B%3D%5B%5D%5E%7C@h/"},
      {"https://user@/", kNoBase, nullptr},
      {"https://user@:80/", kNoBase, nullptr},
      {"https://h/@x", kNoBase, "https://h/@x"},
      {"sc://u:p@h/", kNoBase, "sc://u:p@h/"},
  });
}

TEST(Parse, PathsAndDotSegments) {
  check({
      {"http://h/a/b/../c/./d", kNoBase, "http://h/a/c/d"},
      {"http://h/a/%2e%2E/c", kNoBase, "http://h/c"},
      {"http://h/a/.%2e/c", kNoBase, "http://h/c"},
      {"http://h/a/%2E./c", kNoBase, "http://h/c"},
      {"http://h/a/%2e/c", kNoBase, "http://h/a/c"},
      {"http://h/a/..", kNoBase, "http://h/"},
      {"http://h/a/.", kNoBase, "http://h/a/"},
      {"http://h/a/..?q", kNoBase, "http://h/?q"},
      {"http://h/../../x", kNoBase, "http://h/x"},
      {"http://h/a/...", kNoBase, "http://h/a/..."},
      {"http://h/a/%2e%2e%2e", kNoBase, "http://h/a/%2e%2e%2e"},
      {"http://h/a\\..\\b", kNoBase, "http://h/b"},
      {"http://h//a//b", kNoBase, "http://h//a//b"},
      {"http://h/a b<>\"`{}^|", kNoBase, "http://h/a%20b%3C%3E%22%60%7B%7D%5E|"},
      {"http://h/%zz%41", kNoBase, "http://h/%zz%41"},
      {"http://h/\xc3\xa9", kNoBase, "http://h/%C3%A9"},
      {"sc://h/a\\..\\b", kNoBase, "sc://h/a\\..\\b"},
      {"sc:/a/b/../c", kNoBase, "sc:/a/c"},
      {"sc:/.//p", kNoBase, "sc:/.//p"},
      {"sc:/..//p", kNoBase, "sc:/.//p"},
      {"sc://h", kNoBase, "sc://h"},
      {"sc://h/", kNoBase, "sc://h/"},
      {"sc://", kNoBase, "sc://", ""},
      {"sc:///x", kNoBase, "sc:///x", ""},
  });
}

TEST(Parse, QueriesAndFragments) {
  check({
      {"http://h/?a b\"<>'`{}", kNoBase, "http://h/?a%20b%22%3C%3E%27`{}"},
      {"sc://h/?a b\"<>'", kNoBase, "sc://h/?a%20b%22%3C%3E'"},
      {"http://h/?\xc3\xa9&x=%41", kNoBase, "http://h/?%C3%A9&x=%41"},
      {"http://h/?q?r", kNoBase, "http://h/?q?r"},
      {"http://h/#a b\"<>`#'{}", kNoBase, "http://h/#a%20b%22%3C%3E%60#'{}"},
      {"http://h/#\xc3\xa9", kNoBase, "http://h/#%C3%A9"},
      {"http://h/?#", kNoBase, "http://h/?#"},
      {"http://h/p#f?g", kNoBase, "http://h/p#f?g"},
  });
}

TEST(Parse, OpaquePaths) {
  check({
      {"mailto:User@Example.COM", kNoBase, "mailto:User@Example.COM", "", "null"},
      {"sc:opaque path?q r#f g", kNoBase, "sc:opaque path?q%20r#f%20g"},
      {"sc:space  ?q", kNoBase, "sc:space %20?q"},
      {"sc:space  #f", kNoBase, "sc:space %20#f"},
      {"sc:a b  ", kNoBase, "sc:a b"},
      {"#f", "sc:x %20?q", "sc:x %20?q#f"},
      {"data:text/plain,a\x01" "b\xc3\xa9", kNoBase, "data:text/plain,a%01b%C3%A9"},
      {"javascript:alert(1)", kNoBase, "javascript:alert(1)", "", "null"},
      {"sc:\\../x", kNoBase, "sc:\\../x"},
      {"urn:a:b", kNoBase, "urn:a:b"},
  });
}

TEST(Parse, RelativeReferences) {
  const char* base = "https://a.b/c/d?q#f";
  check({
      {"/x", base, "https://a.b/x"},
      {"x", base, "https://a.b/c/x"},
      {"../x", "https://a.b/c/d/e", "https://a.b/c/x"},
      {"../../../x", "https://a.b/c/d/e", "https://a.b/x"},
      {".", base, "https://a.b/c/"},
      {"?n", base, "https://a.b/c/d?n"},
      {"?", base, "https://a.b/c/d?"},
      {"#g", base, "https://a.b/c/d?q#g"},
      {"", base, "https://a.b/c/d?q"},
      {"//other.host/p", base, "https://other.host/p"},
      {"\\\\other\\p", base, "https://other/p"},
      {"/\\other/p", base, "https://other/p"},
      {"https:x", base, "https://a.b/c/x"},
      {"https:/x", base, "https://a.b/x"},
      {"https://x", base, "https://x/"},
      {"http:x", base, "http://x/"},
      {"HTTP://H:80/a", base, "http://h/a"},
      {"x", "https://u:p@a.b:8443/c", "https://u:p@a.b:8443/x"},
      {"//h2", "https://u:p@a.b:8443/c", "https://h2/"},
      {"x", "sc://h/a/b", "sc://h/a/x"},
      {"//h2/x", "sc://h/a", "sc://h2/x"},
      {"\\x", "sc://h/a/b", "sc://h/a/\\x"},  // no slash in a non-special URL
      {"x", "sc:opaque", nullptr},
      {"#f", "sc:opaque?q", "sc:opaque?q#f"},
      {"?q", "sc:opaque", nullptr},
      {"x", kNoBase, nullptr},
      {"/x", kNoBase, nullptr},
      {"  /x  ", "http://h/a", "http://h/x"},
  });
}

TEST(Parse, FileUrls) {
  check({
      {"file:///C:/x", kNoBase, "file:///C:/x", "", "null"},
      {"file:///C|/x", kNoBase, "file:///C:/x"},
      {"file://C:/x", kNoBase, "file:///C:/x"},
      {"file://C|/x", kNoBase, "file:///C:/x"},
      {"file:c:\\foo\\bar", kNoBase, "file:///c:/foo/bar"},
      {"file:/C:/../../x", kNoBase, "file:///C:/x"},
      {"file:///C:/a/../..", kNoBase, "file:///C:/"},
      {"file:///a/C|/x", kNoBase, "file:///a/C|/x"},
      {"file://localhost/etc", kNoBase, "file:///etc", ""},
      {"file://LOCALHOST/etc", kNoBase, "file:///etc"},
      {"file://HOST/share", kNoBase, "file://host/share", "host"},
      {"file://host:80/", kNoBase, nullptr},
      {"file://exa mple/", kNoBase, nullptr},
      {"file:", kNoBase, "file:///"},
      {"file:x", kNoBase, "file:///x"},
      {"file:?q", kNoBase, "file:///?q"},
      {"FILE:/a", kNoBase, "file:///a"},
      {"..", "file:///C:/", "file:///C:/"},
      {"/y", "file:///C:/a/b", "file:///C:/y"},
      {"//h/y", "file:///C:/a", "file://h/y"},
      {"y", "file:///a/b", "file:///a/y"},
      {"D|/y", "file:///C:/a/b", "file:///D:/y"},
      {"D:/y", "file:///C:/a/b", "d:/y"},  // "d" is a scheme here
      {"D|", "file:///C:/a/b", "file:///D:"},
      {"?q", "file:///a/b?old", "file:///a/b?q"},
      {"#f", "file:///a/b?old", "file:///a/b?old#f"},
      {"", "file://h/a/b?old#x", "file://h/a/b?old"},
      {"x", "file://h/a/b", "file://h/a/x"},
      {"/x", "file://h/a/b", "file://h/x"},
      {"file:x", "file://h/a/b", "file://h/a/x"},
      {"http://h/x", "file:///a", "http://h/x"},
  });
}

// Results a browser's URL parser gives for inputs that exercise the corners
// of each state; also run idempotence through `check`.
TEST(Parse, KnownBrowserResults) {
  check({
      {"http://example\t.\norg", kNoBase, "http://example.org/"},
      {"http://user:pass@foo:21/bar;par?b#c", kNoBase, "http://user:pass@foo:21/bar;par?b#c"},
      {"http:foo.com", kNoBase, "http://foo.com/"},
      {"\t   :foo.com   \n", "http://example.org/foo/bar", "http://example.org/foo/:foo.com"},
      {"a:\t foo.com", kNoBase, "a: foo.com"},
      {"http://f:21/ b ? d # e ", kNoBase, "http://f:21/%20b%20?%20d%20#%20e"},
      {"lolscheme:x x#x x", kNoBase, "lolscheme:x x#x%20x"},
      {"non-special:opaque  ?hi", kNoBase, "non-special:opaque %20?hi"},
      {"http://f:00000000000000/c", kNoBase, "http://f:0/c"},
      {"http://f:00000000000000000000080/c", kNoBase, "http://f/c"},
      {"http://f: /c", kNoBase, nullptr},
      {"http://f:\n/c", kNoBase, "http://f/c"},
      {"http://[1::2]:3:4", kNoBase, nullptr},
      {"http::@c:29", "http://example.org/foo/bar", "http://example.org/foo/:@c:29"},
      {"http://::@c@d:2", kNoBase, "http://:%3A%40c@d:2/"},
      {"http://foo.com:b@d/", kNoBase, "http://foo.com:b@d/"},
      {"http://foo.com/\\@", kNoBase, "http://foo.com//@"},
      {"http:\\\\a\\b:c\\d@foo.com\\", kNoBase, "http://a/b:c/d@foo.com/"},
      {"foo://///////bar.com/", kNoBase, "foo://///////bar.com/"},
      {"foo:////://///", kNoBase, "foo:////://///"},
      {"c:/foo", kNoBase, "c:/foo"},
      {"[61:24:74]:98", "http://example.org/foo/bar", "http://example.org/foo/[61:24:74]:98"},
      {"http:[61:27]/:foo", "http://example.org/foo/bar", "http://example.org/foo/[61:27]/:foo"},
      {"http://2001::1", kNoBase, nullptr},
      {"http://2001::1]:80", kNoBase, nullptr},
      {"http://[::127.0.0.1]", kNoBase, "http://[::7f00:1]/"},
      {"http://[0:0:0:0:0:0:13.1.68.3]", kNoBase, "http://[::d01:4403]/"},
      {"http://[2001::1]:80", kNoBase, "http://[2001::1]/"},
      {"http:/example.com/", "http://example.org/foo/bar", "http://example.org/example.com/"},
      {"ftp:/example.com/", "http://example.org/foo/bar", "ftp://example.com/"},
      {"file:/example.com/", "http://example.org/foo/bar", "file:///example.com/"},
      {"gopher:/example.com/", "http://example.org/foo/bar", "gopher:/example.com/"},
      {"ws:/example.com/", "http://example.org/foo/bar", "ws://example.com/"},
      {"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", kNoBase, "http://example.com/%2e.bar"},
      {"http://example.com////../..", kNoBase, "http://example.com//"},
      {"http://example.com/foo/bar//../..", kNoBase, "http://example.com/foo/"},
      {"http://example.com/foo/bar//..", kNoBase, "http://example.com/foo/bar/"},
      {"http://example.com/foo%2\xc3\x82\xc2\xa9zbar", kNoBase, "http://example.com/foo%2%C3%82%C2%A9zbar"},
      {"http://example.com/foo%00%51", kNoBase, "http://example.com/foo%00%51"},
      {"http://example.com\\\\foo\\\\bar", kNoBase, "http://example.com//foo//bar"},
      {"http://www.google.com/foo?bar=baz# \xc2\xbb", kNoBase, "http://www.google.com/foo?bar=baz#%20%C2%BB"},
      {"data:test# \xc2\xbb", kNoBase, "data:test#%20%C2%BB"},
      {"http://%25DOMAIN:foobar@foodomain.com/", kNoBase, "http://%25DOMAIN:foobar@foodomain.com/"},
      {"httpa://foo:80/", kNoBase, "httpa://foo:80/"},
      {"gopher://foo:70/", kNoBase, "gopher://foo:70/"},
      {"ws://foo:443/", kNoBase, "ws://foo:443/"},
      {"http://[www.google.com]/", kNoBase, nullptr},
      {"http://host/?'", kNoBase, "http://host/?%27"},
      {"notspecial://host/?'", kNoBase, "notspecial://host/?'"},
      {"http://Goo%20 goo%7C|.com", kNoBase, nullptr},
      {"http://GOO  goo.com", kNoBase, nullptr},
      {"http://www.foo\xe3\x80\x82" "bar.com", kNoBase, "http://www.foo.bar.com/"},
      {"http://\xef\xb7\x90zyx.com", kNoBase, nullptr},
      {"http://%ef%b7%90zyx.com", kNoBase, nullptr},
      {"http://\xef\xbc\xa7\xef\xbd\x8f.com", kNoBase, "http://go.com/"},
      {"http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com", kNoBase, nullptr},
      {"http://\xef\xbc\x85\xef\xbc\x90\xef\xbc\x90.com", kNoBase, nullptr},
      {"http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd", kNoBase, "http://xn--6qqa088eba/"},
      {"https://fa\xc3\x9f.ExAmPlE/", kNoBase, "https://xn--fa-hia.example/"},
      {"sc://fa\xc3\x9f.ExAmPlE/", kNoBase, "sc://fa%C3%9F.ExAmPlE/"},
      {"http://%zz%66%a.com", kNoBase, nullptr},
      {"http://%25", kNoBase, nullptr},
      {"http://hello%00", kNoBase, nullptr},
      {"http://%30%78%63%30%2e%30%32%35%30.01", kNoBase, "http://192.168.0.1/"},
      {"http://%30%78%63%30%2e%30%32%35%30.01%2e", kNoBase, "http://192.168.0.1/"},
      {"http://192.168.0.1 hello", kNoBase, nullptr},
      {"http://\xef\xbc\x90\xef\xbc\xb8\xef\xbd\x83\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x91", kNoBase, "http://192.168.0.1/"},
      {"http://../", kNoBase, "http://../"},
      {"h://.", kNoBase, "h://."},
      {"http://[::1.2.3.4x]", kNoBase, nullptr},
      {"http://[::.1.2]", kNoBase, nullptr},
      {"http://foo:\xf0\x9f\x92\xa9@example.com/bar", kNoBase, "http://foo:%F0%9F%92%A9@example.com/bar"},
      {"#", "test:test", "test:test#"},
      {"#x", "mailto:x@x.com", "mailto:x@x.com#x"},
      {"#x:y", "about:blank", "about:blank#x:y"},
      {"#", "test:test?test", "test:test?test#"},
      {"https://@test@test@example:800/", kNoBase, "https://%40test%40test@example:800/"},
      {"https://@@@example", kNoBase, "https://%40%40@example/"},
      {"http://`{}:`{}@h/`{}?`{}", kNoBase, "http://%60%7B%7D:%60%7B%7D@h/%60%7B%7D?`{}"},
      {"nsp:/a/..//", kNoBase, "nsp:/.//"},
      {"nsp:/..//path", kNoBase, "nsp:/.//path"},
      {"..//path", "nsp:/p", "nsp:/.//path"},
      {"a/..//path", "nsp:/p", "nsp:/.//path"},
      {"", "nsp:/..//p", "nsp:/.//p"},
      {"path", "nsp:/..//p", "nsp:/.//path"},
      {"file://example.net/C:/", kNoBase, "file://example.net/C:/"},
      {"file://1.2.3.4/C:/", kNoBase, "file://1.2.3.4/C:/"},
      {"file://[1::8]/C:/", kNoBase, "file://[1::8]/C:/"},
      {"file:/C|/", kNoBase, "file:///C:/"},
      {"file://localhost//a//../..//", kNoBase, "file://///"},
      {"/..//localhost//pig", "file://lion/", "file://lion//localhost//pig"},
      {"file:..", "http://www.example.com/test", "file:///"},
      {"\\\\server\\file", "file:///tmp/mock/path", "file://server/file"},
      {"file:\\\\//", "file:///", "file:////"},
      {"C|", "file://host/dir/file", "file://host/C:"},
      {"C|#", "file://host/dir/file", "file://host/C:#"},
      {"/C|\\foo\\bar", "file:///c:/baz/qux", "file:///C:/foo/bar"},
      {"//C|/foo/bar", "file:///c:/baz/qux", "file:///C:/foo/bar"},
      {"\\\\C|\\foo\\bar", "file:///c:/baz/qux", "file:///C:/foo/bar"},
      {"file:///C:/../..", "file:///C:/", "file:///C:/"},
      {"/\t", "file:///C:/a/b", "file:///C:/"},
  });
}

TEST(Origin, TupleAndOpaqueOrigins) {
  check({
      {"https://a.b:8443/p?q#f", kNoBase, "https://a.b:8443/p?q#f", "a.b:8443", "https://a.b:8443"},
      {"http://u:p@a.b:81/", kNoBase, "http://u:p@a.b:81/", "a.b:81", "http://a.b:81"},
      {"sc://h/", kNoBase, "sc://h/", "h", "null"},
      {"file:///x", kNoBase, "file:///x", "", "null"},
      {"blob:https://a.b:8443/uuid", kNoBase, "blob:https://a.b:8443/uuid", "", "https://a.b:8443"},
      {"blob:http://a.b/uuid", kNoBase, "blob:http://a.b/uuid", "", "http://a.b"},
      {"blob:ftp://a.b/uuid", kNoBase, "blob:ftp://a.b/uuid", "", "null"},
      {"blob:file:///x", kNoBase, "blob:file:///x", "", "null"},
      {"blob:sc:x", kNoBase, "blob:sc:x", "", "null"},
      {"blob:not a url", kNoBase, "blob:not a url", "", "null"},
  });
}

TEST(Getters, AreShapedLikeTheUrlApi) {
  const auto u = parse("HTTPS://u:p@H.Example:8443/p/a?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->host(), "h.example:8443");
  EXPECT_EQ(u->hostname(), "h.example");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->pathname(), "/p/a");
  EXPECT_EQ(u->search(), "?q=1");
  EXPECT_EQ(u->hash(), "#frag");
  EXPECT_EQ(u->origin(), "https://h.example:8443");
  EXPECT_TRUE(u->has_host());
  EXPECT_TRUE(u->is_special());
  EXPECT_FALSE(u->has_opaque_path());

  const auto empty = parse("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->port(), "");

  const auto mail = parse("mailto:x@y");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->host(), "");
  EXPECT_EQ(mail->hostname(), "");
  EXPECT_EQ(mail->pathname(), "x@y");

  const auto file = parse("file:///x");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->hostname(), "");

  const auto v6 = parse("http://[::1]:81/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "[::1]");
  EXPECT_EQ(v6->host(), "[::1]:81");

  // "/." is part of href only, not of the path.
  const auto dot = parse("sc:/.//p");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->pathname(), "//p");
}

// href is kept once; every getter is a view of a piece of it (origin too
// when it is one piece of href), also in a copy and after a query change.
TEST(Getters, AreViewsOfTheOneHref) {
  struct ViewCase {
    const char* input;
    const char* base;
    bool origin_in_href;
  };
  const ViewCase cases[] = {
      {"https://u:p@h.example:8443/p/a?q=1#frag", kNoBase, false},
      {"https://h.example/p?q#f", kNoBase, true},
      {"http://[::1]:81/x", kNoBase, true},
      {"file:///C:/x?y", kNoBase, false},
      {"sc:/.//p?q", kNoBase, false},
      {"mailto:x@y#z", kNoBase, false},
      {"x?n#m", "https://u:p@a.b:8443/c/d?q#f", false},
      {"#g", "sc:x %20?q", false},
  };
  auto inside = [](std::string_view piece, const std::string& href) {
    return piece.data() >= href.data() && piece.data() + piece.size() <= href.data() + href.size();
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base != nullptr) base = parse(c.base);
    const auto parsed = parse(c.input, base ? &*base : nullptr);
    ASSERT_TRUE(parsed);
    const Url copy = *parsed;
    for (const Url* u : {&*parsed, &copy}) {
      const std::string& href = u->href();
      for (std::string_view piece : {u->protocol(), u->scheme(), u->username(), u->password(), u->host(),
                                     u->hostname(), u->port(), u->pathname(), u->search(), u->hash()}) {
        if (!piece.empty()) {
          EXPECT_TRUE(inside(piece, href)) << piece;
        }
      }
      EXPECT_EQ(inside(u->origin(), href), c.origin_in_href) << u->origin();
    }
  }

  // A new query moves the fragment; the views follow.
  auto u = parse("https://u:p@h/p?a=1#frag");
  ASSERT_TRUE(u);
  u->set_search_param("b", "2");
  EXPECT_EQ(u->href(), "https://u:p@h/p?a=1&b=2#frag");
  EXPECT_EQ(u->search(), "?a=1&b=2");
  EXPECT_EQ(u->hash(), "#frag");
  EXPECT_EQ(u->pathname(), "/p");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->origin(), "https://h");
  auto bare = parse("sc:/.//p#f");
  ASSERT_TRUE(bare);
  bare->set_search_param("k", "v");
  EXPECT_EQ(bare->href(), "sc:/.//p?k=v#f");
  EXPECT_EQ(bare->pathname(), "//p");
  EXPECT_EQ(bare->hash(), "#f");
}

// The authority, path and query of a base are taken over piece by piece.
TEST(Getters, FollowTheBaseOfARelativeReference) {
  const auto base = parse("https://us:pw@a.b:8443/c/d?q#f");
  ASSERT_TRUE(base);
  struct Expect {
    const char* input;
    const char* href;
    const char* username;
    const char* password;
    const char* host;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Expect cases[] = {
      {"x", "https://us:pw@a.b:8443/c/x", "us", "pw", "a.b:8443", "/c/x", "", ""},
      {"?n", "https://us:pw@a.b:8443/c/d?n", "us", "pw", "a.b:8443", "/c/d", "?n", ""},
      {"#g", "https://us:pw@a.b:8443/c/d?q#g", "us", "pw", "a.b:8443", "/c/d", "?q", "#g"},
      {"", "https://us:pw@a.b:8443/c/d?q", "us", "pw", "a.b:8443", "/c/d", "?q", ""},
      {"/y?z", "https://us:pw@a.b:8443/y?z", "us", "pw", "a.b:8443", "/y", "?z", ""},
      {"//h2:9/", "https://h2:9/", "", "", "h2:9", "/", "", ""},
      {"//v@h2/", "https://v@h2/", "v", "", "h2", "/", "", ""},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.input);
    const auto u = parse(e.input, &*base);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), e.href);
    EXPECT_EQ(u->username(), e.username);
    EXPECT_EQ(u->password(), e.password);
    EXPECT_EQ(u->host(), e.host);
    EXPECT_EQ(u->pathname(), e.pathname);
    EXPECT_EQ(u->search(), e.search);
    EXPECT_EQ(u->hash(), e.hash);
  }
}

TEST(SearchParams, GetReadsFormEncodedPairs) {
  const auto u = parse("https://h/p?a=1&b=x+y%41&a=3&&c&=e&d=%zz");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->search_param("a"), "1");
  EXPECT_EQ(u->search_param("b"), "x yA");
  EXPECT_EQ(u->search_param("c"), "");
  EXPECT_EQ(u->search_param(""), "e");
  EXPECT_EQ(u->search_param("d"), "%zz");
  EXPECT_EQ(u->search_param("z"), std::nullopt);
  EXPECT_EQ(parse("https://h/")->search_param("a"), std::nullopt);
}

TEST(SearchParams, SetReplacesTheFirstAndDropsTheRest) {
  auto u = parse("https://h/p?a=1&b=2&a=3#f");
  ASSERT_TRUE(u);
  u->set_search_param("a", "x y");
  EXPECT_EQ(u->href(), "https://h/p?a=x+y&b=2#f");
  u->set_search_param("k", "a&b=c/\xc3\xa9~!");
  EXPECT_EQ(u->href(), "https://h/p?a=x+y&b=2&k=a%26b%3Dc%2F%C3%A9%7E%21#f");
  EXPECT_EQ(u->search_param("k"), "a&b=c/\xc3\xa9~!");

  auto bare = parse("https://h/p");
  ASSERT_TRUE(bare);
  bare->set_search_param("sv", "1.1");
  EXPECT_EQ(bare->href(), "https://h/p?sv=1.1");

  // Re-serializing rewrites the other pairs in form encoding too.
  auto other = parse("https://h/?x=%7e&y=a b");
  ASSERT_TRUE(other);
  other->set_search_param("z", "1");
  EXPECT_EQ(other->href(), "https://h/?x=%7E&y=a+b&z=1");
}

TEST(Parse, PanelAddressesRoundTrip) {
  const char* panel = "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13";
  const auto u = parse(panel);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), panel);
  EXPECT_EQ(u->hostname(), "app.brimo.example");
  EXPECT_EQ(u->search_param("sv"), "1.1.0.13");
  // Hosts written differently by a page compare equal after parsing.
  for (const char* same : {"https://APP.brimo.example./x", "https://app.brimo.example:443/",
                           "https://app%2Ebrimo.example/", "https:\\\\app.brimo.example"}) {
    SCOPED_TRACE(same);
    const auto v = parse(same);
    ASSERT_TRUE(v);
    if (std::string(same).find("example.") != std::string::npos) {
      EXPECT_EQ(v->hostname(), "app.brimo.example.");
    } else {
      EXPECT_EQ(v->hostname(), u->hostname());
    }
  }
}
