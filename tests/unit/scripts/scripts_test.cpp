/*
 * Checks the JavaScript and HTML text that the scripts module generates: quoted string literals,
 * the start scripts of the windows and the offline page. Most expectations are exact text, but
 * text alone does not prove that a script engine reads the value back. Several tests therefore
 * pass the output to a node helper through a temporary file and compare the JSON it prints. Such a
 * test first asserts the JSON type, because a failed helper run yields a value that is neither
 * array nor object.
 */
#include "brimo/scripts/scripts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using brimo::scripts::bridge_script;
using brimo::scripts::further_window_script;
using brimo::scripts::main_window_script;
using brimo::scripts::offline_page;
using brimo::scripts::quote_js_string;
using nlohmann::json;

namespace {

// Writes `text` to a fresh file, runs the node helper on it in `mode` and
// returns the JSON it printed.
json eval_in_node(const std::string& mode, const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test programs that run side by side apart. Calls with the same mode reuse
  // the name one after the other, which is why the file is truncated.
  const std::string file = (dir / ("brimo-scripts-" + std::to_string(::getpid()) + "-" + mode)).string();
  {
    // The block closes the stream, and so flushes it, before node opens the file. Binary mode
    // keeps the bytes unchanged.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << text;
  }
  // The quotes keep paths with spaces in one piece; a path that holds a single quote itself would
  // break the command. The mode is not quoted, so it has to be a plain word.
  const std::string cmd =
      std::string("'") + BRIMO_TEST_NODE + "' '" + BRIMO_TEST_EVAL_JS + "' " + mode + " '" + file + "'";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run node";
    // Turns into a JSON null, which the callers' type assertions reject.
    return nullptr;
  }
  char buf[4096];
  // Appends exactly the n bytes read, as the buffer is not terminated and the last piece is
  // usually shorter.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  // pclose waits for the command and returns its wait status, so 0 means a normal exit with code
  // 0. The file can be removed only after that.
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << "node failed on:\n" << text.substr(0, 2000);
  // With exceptions turned off, malformed output gives a discarded value and no throw; is_array()
  // and is_object() are both false for it.
  return json::parse(output, nullptr, false);
}

// One row of the quoting table: a label for failure messages, the raw UTF-8 input and the complete
// literal including its outer quotes.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string quoted;
};

const std::vector<QuoteCase>& quote_cases() {
  static const std::vector<QuoteCase> cases = {
      {"plain", "https://app.brimo.example/app/vendra?a=1&b=2", "\"https://app.brimo.example/app/vendra?a=1&b=2\""},
      {"empty", "", "\"\""},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"tab, lf, cr", "\t\n\r", "\"\\t\\n\\r\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"nul before a digit", std::string("\0" "7", 2), "\"\\u{0}7\""},
      {"other controls", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"C1 control", "\xC2\x85", "\"\\u{85}\""},
      {"zero-width non-joiner", "\xE2\x80\x8C", "\"\\u{200c}\""},
      {"byte order mark (format)", "\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"combining acute after a", "a\xCC\x81", "\"a\\u{301}\""},
      {"Persian kasra (combining)", "\xDA\xA9\xD8\xAF\xD9\x90", "\"\xDA\xA9\xD8\xAF\\u{650}\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"paragraph separator", "\xE2\x80\xA9", "\"\\u{2029}\""},
      {"no-break space", "\xC2\xA0", "\"\\u{a0}\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u{3000}\""},
      {"ordinary space kept", "a b", "\"a b\""},
      {"private use", "\xEE\x80\x80", "\"\\u{e000}\""},
      {"unassigned", "\xF0\xBF\xBF\xBF", "\"\\u{3ffff}\""},
      {"noncharacter", "\xEF\xBF\xBE", "\"\\u{fffe}\""},
      {"halfwidth voiced mark (letter that extends a grapheme)", "\xEF\xBE\x9E", "\"\\u{ff9e}\""},
      {"spacing combining mark", "\xE0\xA4\xBE", "\"\\u{93e}\""},
      {"emoji modifier kept", "\xF0\x9F\x8F\xBB", "\"\xF0\x9F\x8F\xBB\""},
      {"Persian letters kept", "\xD9\x88\xD9\x86\xD8\xAF\xD8\xB1\xD8\xA7", "\"\xD9\x88\xD9\x86\xD8\xAF\xD8\xB1\xD8\xA7\""},
      {"Latin, Greek, CJK kept", "\xC3\xA9\xCE\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xCE\xA9\xE4\xB8\xAD\""},
      {"emoji kept", "\xF0\x9F\x93\xA1", "\"\xF0\x9F\x93\xA1\""},
      {"apostrophe kept", "it's", "\"it's\""},
      {"script end tag kept", "</script>", "\"</script>\""},
      {"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "a\xE2\x80", "\"a\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  return cases;
}

// What a correct decoder reads from the (possibly ill-formed) input: the
// quoted text without its escapes is the script engine's business, so the
// expected value comes from the case's own quoting.
std::string expected_value(const QuoteCase& c) {
  // Holds for well-formed input, where decoding the literal must give back the input itself.
  std::string v = c.in;
  // Replace each ill-formed case's input by its U+FFFD form, taken from the
  // expected literal (these cases hold no escapes).
  if (c.quoted.find("\xEF\xBF\xBD") != std::string::npos) v = c.quoted.substr(1, c.quoted.size() - 2);
  return v;
}

TEST(QuoteJsString, Table) {
  for (const auto& c : quote_cases()) {
    EXPECT_EQ(quote_js_string(c.in), c.quoted) << c.name;
  }
}

TEST(QuoteJsString, NodeReadsEveryCaseBackExactly) {
  std::string lines;
  // One literal per line works because quoting turns line breaks inside a value into escapes.
  for (const auto& c : quote_cases()) lines += quote_js_string(c.in) + "\n";
  const json values = eval_in_node("literals", lines);
  ASSERT_TRUE(values.is_array());
  // Fatal, since the loop below uses the same index for both lists.
  ASSERT_EQ(values.size(), quote_cases().size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].get<std::string>(), expected_value(quote_cases()[i])) << quote_cases()[i].name;
  }
}

TEST(QuoteJsString, NodeReadsEveryBmpCodePointBack) {
  // Every code point of the Basic Multilingual Plane except the surrogates,
  // and one of each plane above, in one literal.
  std::string all;
  std::vector<char32_t> cps;
  for (char32_t cp = 0; cp < 0x10000; ++cp)
    if (cp < 0xD800 || cp > 0xDFFF) cps.push_back(cp);
  // The shift binds tighter than the bitwise or, so plane 1 gives U+11234 and plane 16 gives
  // U+101234, still below the limit U+10FFFF.
  for (char32_t plane = 1; plane <= 16; ++plane) cps.push_back(plane << 16 | 0x1234);
  // Encodes UTF-8 by hand, so the input does not rest on the code under test. U+0650 takes the
  // two-byte branch: 0x650 >> 6 is 0x19, giving D9, and the low six bits 0x10 give 90.
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      all += static_cast<char>(cp);
    } else if (cp < 0x800) {
      all += static_cast<char>(0xC0 | (cp >> 6));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      all += static_cast<char>(0xE0 | (cp >> 12));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (cp >> 18));
      all += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  const std::string quoted = quote_js_string(all);
  // A raw line break would split the literal over two lines of the helper's input.
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  EXPECT_EQ(quoted.find('\r'), std::string::npos);
  const json values = eval_in_node("literals", quoted + "\n");
  ASSERT_TRUE(values.is_array());
  ASSERT_EQ(values.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 188000
  // bytes each.
  EXPECT_TRUE(values[0].get<std::string>() == all);
}

TEST(WindowScripts, MainWindowTemplate) {
  const std::string s = main_window_script("https://a.example/x?\"", "fa");
  const std::string head = "window.__BR_PANEL_URL=\"https://a.example/x?\\\"\";\nwindow.__BR_BOOT_LANG=\"fa\";\n";
  // Fatal, because substr throws when its start lies beyond the end of the string.
  ASSERT_GE(s.size(), head.size());
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.substr(head.size()), bridge_script());
  // The two lines take 27 and 26 characters, 53 together. An empty language is still assigned, as
  // an empty string.
  EXPECT_EQ(main_window_script("p", "").substr(0, 53), "window.__BR_PANEL_URL=\"p\";\nwindow.__BR_BOOT_LANG=\"\";\n");
}

TEST(WindowScripts, FurtherWindowTemplate) {
  const std::string s = further_window_script("https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13");
  const std::string head = "window.__BR_PANEL_URL=\"https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13\";\n";
  ASSERT_GE(s.size(), head.size());
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.substr(head.size()), bridge_script());
  // Searches the bridge script as well, so that script must not contain an assignment in this
  // spelling either.
  EXPECT_EQ(s.find("__BR_BOOT_LANG="), std::string::npos);
}

TEST(WindowScripts, BridgeScriptIsCompiledInWithTheServiceDomain) {
  const std::string_view b = bridge_script();
  EXPECT_TRUE(b.starts_with("/*"));
  EXPECT_NE(b.find("__BRIMO_DESKTOP_BRIDGE_INSTALLED__"), std::string_view::npos);
  EXPECT_NE(b.find("__BR_SCOPE_GUARD__"), std::string_view::npos);
  // The placeholder must be gone, and the next check makes sure that the configured domain took
  // its place.
  EXPECT_EQ(b.find("@BRIMO_SERVICE_DOMAIN@"), std::string_view::npos);
  EXPECT_NE(b.find(std::string("var SERVICE_DOMAIN = \"") + BRIMO_TEST_SERVICE_DOMAIN + "\";"), std::string_view::npos);
}

TEST(WindowScripts, NodeReadsTheMainWindowGlobalsBackExactly) {
  // A double quote, a backslash, U+2028 and Persian letters.
  const std::string panel = "https://app.brimo.example/app/vendra?q=\"x\\y\xE2\x80\xA8&t=\xD9\x88\xD9\x86\xD8\xAF\xD8\xB1\xD8\xA7";
  const json g = eval_in_node("window", main_window_script(panel, "fa"));
  ASSERT_TRUE(g.is_object());
  EXPECT_EQ(g["panelType"], "string");
  EXPECT_EQ(g["panel"].get<std::string>(), panel);
  EXPECT_EQ(g["langType"], "string");
  EXPECT_EQ(g["lang"], "fa");
  EXPECT_EQ(g["desktop"], true);
  EXPECT_EQ(g["guard"], "function");
  // The whole list is compared, so a second listener added by the bridge fails here.
  EXPECT_EQ(g["listeners"], json::array({"message"}));
}

TEST(WindowScripts, NodeSeesNoBootLanguageInAFurtherWindow) {
  const std::string url = "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13";
  const json g = eval_in_node("window", further_window_script(url));
  ASSERT_TRUE(g.is_object());
  EXPECT_EQ(g["panel"], url);
  // "undefined" shows that the global was never set; the main window script with an empty language
  // would give "string".
  EXPECT_EQ(g["langType"], "undefined");
  EXPECT_EQ(g["listeners"], json::array({"message"}));
}

TEST(OfflinePage, TitleAndErrorLineAreEscapedAndShownTwiceAndOnce) {
  const std::string page = offline_page("<&\"'>", 13, "https://app.brimo.example/app/vendra");
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"fa\" dir=\"rtl\">"));
  const std::string shown = "&lt;&amp;&quot;'&gt;";
  EXPECT_NE(page.find("<title>" + shown + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + shown + "</h1>"), std::string::npos);
  // The raw title starts with these two characters, so finding them would mean that it was
  // inserted unescaped somewhere.
  EXPECT_EQ(page.find("<&"), std::string::npos);
  EXPECT_NE(page.find("<small>\xDA\xA9\xD8\xAF\xD9\x90 \xD8\xAE\xD8\xB7\xD8\xA7 \xC2\xB7 error 13</small>"),
            std::string::npos);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied.
  EXPECT_NE(offline_page("t", -2147483647 - 1, "u").find("error -2147483648</small>"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST(OfflinePage, FieldTextIsNeverTakenForAPlaceholder) {
  // Each field holds the placeholder of another or of itself. Replacing placeholders one after the
  // other in the growing page would expand them again; the inserted text has to come out
  // untouched.
  const std::string page = offline_page("{{RETRY_ADDRESS}}{{TITLE}}", 0, "{{ERROR_LINE}}");
  EXPECT_NE(page.find("<h1>{{RETRY_ADDRESS}}{{TITLE}}</h1>"), std::string::npos);
  EXPECT_NE(page.find("var U = \"{{ERROR_LINE}}\";"), std::string::npos);
}

TEST(OfflinePage, InvalidUtf8TitleIsReplaced) {
  // FF can never occur in UTF-8 and C3 lacks its second byte, so this covers the replacement both
  // in the HTML text and in the script string.
  const std::string page = offline_page("a\xFF", 1, "b\xC3");
  EXPECT_NE(page.find("<h1>a\xEF\xBF\xBD</h1>"), std::string::npos);
  EXPECT_NE(page.find("var U = \"b\xEF\xBF\xBD\";"), std::string::npos);
}

TEST(OfflinePage, RetryAddressIsExactAndCannotEndTheScript) {
  const std::string panel = "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13";
  // Combines a closing script tag, a new script, a comment opener, a quote, a backslash and
  // U+2028. Each could end the string or the script element if it were inserted raw.
  const std::string nasty = panel + "&x=</script><script>alert(1)</script><!--\"\\\xE2\x80\xA8";
  for (const std::string& u : {panel, nasty}) {
    const std::string page = offline_page("Vendra", 13, u);
    const json r = eval_in_node("offline", page);
    ASSERT_TRUE(r.is_object()) << u;
    EXPECT_EQ(r["scripts"], 1) << "the address must not end or open a script element";
    EXPECT_EQ(r["listeners"], json::parse(R"([["r","click"]])"));
    // The page sets up a single timer of 10000 ms, that is ten seconds.
    EXPECT_EQ(r["intervals"], json::array({10000}));
    EXPECT_EQ(r["afterClick"], 1);
    // Both recorded navigations must carry the address unchanged, whatever escapes the page text
    // uses for it.
    EXPECT_EQ(r["replaced"], json::array({u, u}));
  }
  const std::string page = offline_page("Vendra", 13, nasty);
  // quote_js_string leaves "</script>" alone, as its table shows, so the page needs this further
  // escape for '<'. Without that character the remaining "/script>" cannot close the element.
  EXPECT_NE(page.find("var U = \"" + panel + "&x=\\u{3c}/script>"), std::string::npos);
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
}

}  // namespace
