// The URL parser and the web view read addresses alike. Each address of the
// table goes to `new URL(input, base)` inside the real shell's web view (the
// panel page reports what it got) and to brimo::url::parse; href, host,
// hostname and origin must be the same, and so must failure. The shell's host
// checks compare hosts that the web view produced with hosts parsed here, and
// hand addresses parsed here to the web view, so any difference is a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "brimo/e2e/e2e.h"
#include "brimo/url/url.h"

using namespace std::string_literals;
using brimo::e2e::E2eTest;
using nlohmann::json;

namespace {

struct Row {
  std::string input;
  const char* base = nullptr;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Domain to ASCII: UTS #46 without hyphen, STD3 or length rules.
      {"https://%e2%98%83"},
      {"https://\xe2\x98\x83.net/"},
      {"https://\xf0\x9f\x92\xa9.la/"},
      {"https://-\xc3\xbc/"},
      {"https://a\xc3\xbc--/"},
      {"https://ab--\xc3\xbc/"},
      {"https://\xc3\x9f)/"},
      {"https://" + repeat("\xc3\xbc", 70) + ".example/"},
      {"https://" + repeat("a", 300) + ".\xc3\xbc/"},
      {"https://fa\xc3\x9f.de/"},
      {"https://\xce\xb2\xcf\x8c\xce\xbb\xce\xbf\xcf\x82.com/"},
      {"https://\xc3\x89" "COLE.Example/"},
      {"https://\xe2\x85\xa7.example/"},
      {"https://%EF%BB%BFexample.com/"},
      {"https://bank\xc2\xad.example/"},
      {"https://\xe2\x92\x88" "com/"},
      {"https://\xcc\x81" "a/"},
      {"https://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xe0\xa4\xb7/"},
      {"https://a\xe2\x80\x8c" "b/"},
      {"https://a\xe2\x80\x8d" "b/"},
      {"https://a.\xd7\x90\xd7\x91/"},
      {"https://1a.\xd7\x90\xd7\x91/"},
      {"https://\xd7\x90\xd7\x91.1a/"},
      {"https://1a.xn--4dbc/"},
      {"https://\xd7\x90\xd7\x91" "1.com/"},
      {"https://xn--zca/"},
      {"https://XN--ZCA.Example/"},
      {"https://xn--abc-/"},
      {"https://xn--tca/"},
      {"https://xn--a-ecp.ru/"},
      {"https://xn--xn---3ra/"},
      {"https://xn--ab--c.example/"},
      {"https://a.xn--/"},
      {"https://xn--a/"},
      {"https://xn--ls8h.la/"},
      {"https://example\xe3\x80\x82" "com/"},
      {"https://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85"
       "\xef\xbc\x8e\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d/"},
      {"https://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/"},
      {"https://\xef\xbc\x9c" "x/"},
      {"https://\xef\xb9\xa4" "x/"},
      {"http://\xef\xb7\x90zyx.com/"},
      {"http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"https://\xd0\xb0\xd1\x80\xd1\x80\xd3\x8f\xd0\xb5.com/"},
      {"https://b%C3%BCcher.example/"},
      {"https://%C3%28.example/"},
      {"sc://fa\xc3\x9f.ExAmPlE/"},
      // U+0000 and the other forbidden domain code points, encoded or not.
      {"https://xn--zca%00x/"},
      {"https://bank\xc2\xad%00x.example/"},
      {"https://\xc3\xa9%00anything-here.example/"},
      {"https://%00\xc3\xa9.example/"},
      {"https://ex%00ample/"},
      {"https://a\0b/"s},
      {"https://\xc3\xa9\0x/"s},
      {"https://a%3Cb.example/"},
      {"https://\xc3\xa9%3C.example/"},
      {"https://\xc3\xa9%7F.example/"},
      {"https://\xc3\xa9%25.example/"},
      {"https://\xc3\xa9%20.example/"},
      {"https://\xc3\xa9%2F.example/"},
      {"https://\xc3\xa9\x7f.example/"},
      {"https://\xc3\xa9\x01x/"},
      {"https://\xc3\xa9^.example/"},
      {"https://xn--zca%7C/"},
      {"https://a%/"},
      {"https://ex%7Fample/"},
      {"sc://a%00b/"},
      {"sc://a\x01" "b/"},
      // IPv4 forms.
      {"http://0x7f.1/"},
      {"http://0X7F000001/"},
      {"http://127.1/"},
      {"http://0177.0.0.01/"},
      {"http://4294967295/"},
      {"http://4294967296/"},
      {"http://0xffffffff/"},
      {"http://192.168.257/"},
      {"http://1.2.3.4./"},
      {"http://0x.0x.0/"},
      {"http://09/"},
      {"http://1.2.3.09/"},
      {"http://foo.09/"},
      {"http://foo.0x4/"},
      {"http://1.0xg/"},
      {"http://a.1.2.3.4/"},
      {"http://1.2.3.4.5/"},
      {"https://%31%32%37.0.0.1/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/"},
      {"http://%30%78%63%30%2e%30%32%35%30.01"},
      {"http://\xd9\xa1.1.1.1/"},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
      // IPv6.
      {"http://[::1.2.3.4]/"},
      {"http://[::ffff:192.168.0.1]/"},
      {"http://[1:0:0:2:0:0:0:3]/"},
      {"http://[2001:DB8::0001]:80/"},
      {"http://[::127.0.0.01]/"},
      {"http://[www.google.com]/"},
      // Percent-encoding in every component.
      {"https://ex%41mple.org/"},
      {"http://h/a b<>\"`{}^|\\x"},
      {"http://h/?a b\"<>'`{}"},
      {"sc://h/?a b'\"<>"},
      {"http://h/#a b\"<>`#'{}"},
      {"http://h/%zz%41"},
      {"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar"},
      {"http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9"},
      {"https://user:pa:ss@example.org/"},
      {"https://a@b@example.org/"},
      {"http://`{}:`{}@h/`{}?`{}"},
      {"https://u;=[]^|@h/"},
      // Backslashes.
      {"https:\\\\h\\p\\q"},
      {"https://h\\a\\b"},
      {"http:\\\\a\\b:c\\d@foo.com\\"},
      {"sc://h/a\\..\\b"},
      {"\\\\other\\p", "https://a.b/c/d"},
      {"/\\other/p", "https://a.b/c/d"},
      // Tabs, newlines, leading and trailing controls.
      {"ht\ttp://exa\nmple.org/p\ra\tth"},
      {"  \t https://example.org/ \n"},
      {"\x01\x1f https://a.b/\x1f\x7f"},
      {"http://example\t.\norg"},
      {"http://f:\n/c"},
      // Opaque paths and other non-special URLs.
      {"sc:opaque path?q r#f g"},
      {"sc:space  ?q"},
      {"sc:a b  "},
      {"non-special:opaque  ?hi"},
      {"mailto:User@Example.COM"},
      {"javascript:alert(1)"},
      {"data:text/plain,a\x01" "b\xc3\xa9"},
      {"urn:a:b"},
      {"#f", "sc:x %20?q"},
      {"sc:/..//p"},
      {"sc://[::1]:9/"},
      {"sc://\xc3\xbc/"},
      // Origins, relative references, files and ports.
      {"blob:https://a.b:8443/uuid"},
      {"blob:ftp://a.b/uuid"},
      {"https://u:p@a.b:8443/x"},
      {"http://::@c@d:2"},
      {"../x", "https://a.b/c/d/e"},
      {"//h2", "https://u:p@a.b:8443/c"},
      {"?n", "https://a.b/c/d?q#f"},
      {"file:x", "file://h/a/b"},
      {"D|/y", "file:///C:/a/b"},
      {"file:///C|/x"},
      {"file://localhost/etc"},
      {"file://HOST/share"},
      {"file://\xc3\xbc/x"},
      {"file:c:\\foo\\bar"},
      {"http://example.com:0080/"},
      {"https://example.com:443/"},
      {"http://example.com:65536/"},
      {"ws://h:80/"},
      {"http://GOO  goo.com"},
      {"https://a..b/"},
      {"http://../"},
      {"https://panel.brimo.test.evil.example/"},
  };
  return table;
}

// What a parse gives, in the shape the page reports: null on failure.
json ours(const Row& row) {
  std::optional<brimo::url::Url> base;
  if (row.base != nullptr) base = brimo::url::parse(row.base);
  const auto url = brimo::url::parse(row.input, base ? &*base : nullptr);
  if (!url) return nullptr;
  return {{"href", url->href()},
          {"host", std::string(url->host())},
          {"hostname", std::string(url->hostname())},
          {"origin", std::string(url->origin())}};
}

std::string shown(const std::string& s) { return json(s).dump(); }

// Where the web view departs from the URL Standard and the parser keeps to
// the standard. Both sides are checked exactly, so the list stays true.
//
// A label that decodes to one starting with "xn--" is invalid under UTS #46
// with CheckHyphens off; WebKit's ICU reports it only as a hyphen error, which
// the web view ignores. Refusing it is the safe side: every host check of the
// shell then refuses the address, and the web view never gets it from us.
struct KnownDifference {
  std::string input;
  json webview;
};
const std::vector<KnownDifference>& known_differences() {
  static const std::vector<KnownDifference> list = {
      {"https://xn--xn---3ra/",
       {{"href", "https://xn--xn---3ra/"}, {"host", "xn--xn---3ra"}, {"hostname", "xn--xn---3ra"},
        {"origin", "https://xn--xn---3ra"}}},
  };
  return list;
}

// WebKit serializes the origin of every file URL as "file://"; the standard
// leaves file origins to the implementation and advises an opaque one,
// serialized "null", which the parser gives (an opaque origin equals no other,
// where "file://" would make all files one origin). Returns the web view's
// answer with that origin put in the standard's form, after checking it.
json file_origin_as_standard(json webview) {
  if (!webview.is_object() || !webview["href"].get<std::string>().starts_with("file:")) return webview;
  EXPECT_EQ(webview["origin"], "file://") << webview.dump();
  webview["origin"] = "null";
  return webview;
}

class WebViewUrls : public E2eTest {};

TEST_F(WebViewUrls, HrefHostAndOriginAreTheWebViewsOwn) {
  ASSERT_GE(rows().size(), 50u);
  json table = json::array();
  for (const Row& row : rows()) table.push_back({row.input, row.base ? json(row.base) : json(nullptr)});
  service.set_scenario("const rows = " + table.dump() + ";\n" + R"JS(
    const results = rows.map(([input, base]) => {
      try {
        const u = base === null ? new URL(input) : new URL(input, base);
        return {href: u.href, host: u.host, hostname: u.hostname, origin: u.origin};
      } catch (e) {
        return null;
      }
    });
    await report('urls', results);
  )JS");
  ASSERT_TRUE(launch());
  const auto reported = service.wait_report("urls", brimo::e2e::kPageTimeout, shell_exited());
  ASSERT_TRUE(reported) << "no report from the page";
  ASSERT_TRUE(reported->is_array());
  ASSERT_EQ(reported->size(), rows().size());
  {
    // What the web view said, beside the test's other output.
    json said = json::array();
    for (std::size_t i = 0; i < rows().size(); ++i) said.push_back({table[i], (*reported)[i]});
    std::ofstream(brimo::e2e::artifact_dir() / "webview-urls.json") << said.dump(1) << "\n";
  }

  int differences = 0;
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    const json parsed = ours(row);
    const auto known = std::find_if(known_differences().begin(), known_differences().end(),
                                    [&](const KnownDifference& d) { return d.input == row.input; });
    if (known != known_differences().end()) {
      EXPECT_EQ((*reported)[i], known->webview) << row.input;
      EXPECT_EQ(parsed, nullptr) << row.input;
      continue;
    }
    const json webview = file_origin_as_standard((*reported)[i]);
    if (webview == parsed) continue;
    ++differences;
    ADD_FAILURE() << "input " << shown(row.input) << (row.base ? " base " + shown(row.base) : "")
                  << "\n  web view: " << webview.dump() << "\n  parser:   " << parsed.dump();
  }
  EXPECT_EQ(differences, 0) << "of " << rows().size() << " addresses";
}

}  // namespace
