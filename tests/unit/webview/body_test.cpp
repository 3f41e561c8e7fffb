// The body parsing step: JSON text to the call's value, nested at most
// kMaxBodyDepth levels deep (an object or an array is one level), so nothing
// recursive ever sees a deeper value. Any later parser must keep these. The
// parser is our own: it must accept exactly what the JSON library's strict
// parser accepts and give the same values (body_reference.h), on a table of
// edge cases and on a corpus of generated and mutated texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "body_reference.h"
#include "internal.h"

namespace d = brimo::webview::detail;
namespace ref = brimo::webview::body_reference;
using nlohmann::json;

namespace {

// Checks d::parse_call_body in two ways. The first tests build texts of a known depth with arrays
// and objects, or list short ones, and state whether the call must succeed. From expect_agreement
// on, ref::disagreement judges each text instead, so those cases carry no expected result and a
// new one needs only a name and a text. TextMaker feeds that same comparison with texts drawn from
// one seeded generator. When counting levels, remember that a container used as the leaf adds one:
// arrays(127, "[]") is 128 deep.
std::string arrays(std::size_t levels, std::string_view leaf = "1") {
  return std::string(levels, '[') + std::string(leaf) + std::string(levels, ']');
}

// The innermost value is null, a scalar, so it adds no level: objects(2) gives {"a":{"a":null}},
// two deep.
std::string objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "null";
  text += std::string(levels, '}');
  return text;
}

TEST(Body, DepthLimitIs128) { EXPECT_EQ(d::kMaxBodyDepth, 128u); }

TEST(Body, NestingUpToTheLimitIsKept) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The container cases all reach exactly 128 where they nest: the object case is 1 + 127, the
  // mixed one is an array, an object and 126 arrays. An off-by-one in the count would refuse them.
  const Case cases[] = {
      {"scalar", "1"},
      {"empty array", "[]"},
      {"128 arrays", arrays(128)},
      {"128 empty arrays", arrays(127, "[]")},
      {"128 objects", objects(128)},
      {"object of 127 arrays", "{\"payload\":" + arrays(127) + "}"},
      {"mixed", "[{\"a\":" + arrays(126) + "}]"},
      // Depth is nesting, not the number of containers.
      {"many siblings", [] {
         // Each sibling is 1 + 127 = 128 deep, and a thousand follow each other. A counter that
         // went up at an opening bracket but not down at the closing one would pass the limit at
         // the second sibling.
         std::string t = "[";
         for (int i = 0; i < 1000; ++i) t += arrays(127) + ",";
         return t + "1]";
       }()},
      {"deep twice", "[" + arrays(127) + "," + arrays(127) + "]"},
  };
  for (const auto& c : cases) {
    auto got = d::parse_call_body(c.text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, json::parse(c.text)) << c.name;
  }
}

TEST(Body, DeeperNestingIsRefused) {
  // Most of these miss by a single level: [1,2,{"a":[ opens three containers and arrays(126)
  // brings them to 129. The texts with 200000 levels would exhaust the stack of a parser that
  // recursed before checking the depth.
  const std::string cases[] = {
      arrays(129),
      arrays(128, "[]"),
      objects(129),
      "{\"payload\":" + arrays(128) + "}",
      "[1,2,{\"a\":[" + arrays(126) + "]}]",
      "[" + arrays(127) + "," + arrays(128) + "]",  // the second branch goes one deeper
      arrays(200000),
      std::string(200000, '['),  // not even closed
      objects(200000),
  };
  // Only the first 60 characters go into the failure message, as some texts are hundreds of
  // thousands of bytes long.
  for (const auto& text : cases) EXPECT_FALSE(d::parse_call_body(text)) << text.substr(0, 60);
}

// The second argument replaces the default limit. A scalar opens no level, so "7" passes even at
// 0, while an empty array already needs 1.
TEST(Body, TheLimitCanBeSmaller) {
  EXPECT_TRUE(d::parse_call_body("[[1]]", 2));
  EXPECT_FALSE(d::parse_call_body("[[[1]]]", 2));
  EXPECT_TRUE(d::parse_call_body("7", 0));
  EXPECT_FALSE(d::parse_call_body("[]", 0));
}

TEST(Body, SameValuesAsTheJsonReader) {
  const char* cases[] = {
      R"({"text":"وندرا \"q\" \u0000 \ud83d\ude00","n":-12,"u":18446744073709551615,"f":1.5e300,"t":true,"z":null})",
      R"([1,-0,0.1,1e-400,"",[],{}])",
      R"({"a":1,"a":2})",  // a repeated key keeps its last value
      R"(  {"spaces" : [ 1 , 2 ] }  )",
  };
  for (const char* text : cases) {
    auto got = d::parse_call_body(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, json::parse(text)) << text;
    // The library's == compares numbers across types, so 1 equals 1.0 and 0.0 equals -0.0. The
    // dumped texts differ in both cases, which catches a number kept with the wrong type or sign.
    EXPECT_EQ(got->dump(), json::parse(text).dump()) << text;
  }
}

TEST(Body, TextThatIsNotJsonIsRefused) {
  // Three of these start with a complete value or a valid beginning and fail only at the end:
  // {"a":1} x and [1]] have bytes left over, and nul stops one letter short.
  const char* cases[] = {"", "{", "[1,]", "{\"a\":1} x", "{'a':1}", "nul", "\"\xff\"", "[1]]", "{\"a\"}"};
  for (const char* text : cases) EXPECT_FALSE(d::parse_call_body(text)) << text;
}

// --- against the JSON library ------------------------------------------------

struct Agreement {
  std::string name;
  // A std::string rather than a C string, because some texts hold NUL bytes and must keep what
  // follows them.
  std::string text;
};

void expect_agreement(const Agreement& c) {
  const auto differs = ref::disagreement(c.text);
  // The streamed part is evaluated only when the expectation fails, so differs is dereferenced
  // only when it holds a message. The check is not fatal: one bad case doesn't hide the others in
  // the table.
  EXPECT_FALSE(differs) << c.name << ": " << *differs;
}

TEST(Body, AgreesWithTheJsonReaderOnTheEdges) {
  using namespace std::string_literals;
  // Texts with a NUL need the s suffix. Without it the conversion from a C string stops at the
  // NUL, and "{\"a\":1}\0garbage" would shrink from 15 bytes to 7 and test nothing new. The number
  // rows sit on both sides of a boundary, and "long mantissa" is 10^500 times 10^-500, which is 1
  // although its digits alone are beyond a double.
  const Agreement cases[] = {
      // Structure and white space.
      {"empty object", "{}"}, {"empty array", "[]"}, {"nested empties", "[{},[],{\"a\":[]}]"},
      {"white space", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" :{}}\n"}, {"form feed is not space", "\f1"},
      {"vertical tab is not space", "[1\v]"}, {"no value", "  "}, {"two values", "1 2"}, {"trailing comma", "{\"a\":1,}"},
      {"missing colon", "{\"a\" 1}"}, {"key not a string", "{1:2}"}, {"single quotes", "['a']"},
      {"unclosed array", "[1"}, {"unclosed object", "{\"a\":1"}, {"close mismatch", "[1}"}, {"extra close", "{}}"},
      {"comment", "[1]//x"}, {"block comment", "/*x*/[1]"},
      // Byte order mark and NUL bytes, as the reader takes them.
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}"}, {"half a byte order mark", "\xEF\xBB{}"}, {"mark after space", " \xEF\xBB\xBF{}"},
      {"only a byte order mark", "\xEF\xBB\xBF"}, {"NUL after the value", "{\"a\":1}\0garbage"s},
      {"NUL after space", "[1] \0]"s}, {"NUL inside", "[1\0]"s}, {"NUL first", "\0{}"s}, {"NUL in a string", "\"a\0b\""s},
      // Literals.
      {"literals", "[true,false,null]"}, {"capital literal", "True"}, {"short literal", "[nul]"}, {"long literal", "truee"},
      {"literal at the end", "tru"},
      // Integers.
      {"zero", "0"}, {"minus zero", "-0"}, {"leading zero", "01"}, {"minus leading zero", "-01"}, {"plus", "+1"},
      {"lone minus", "-"}, {"double minus", "--1"}, {"largest unsigned", "18446744073709551615"},
      {"beyond unsigned", "18446744073709551616"}, {"far beyond unsigned", "123456789012345678901234567890"},
      {"smallest signed", "-9223372036854775808"}, {"below signed", "-9223372036854775809"},
      {"largest signed", "9223372036854775807"}, {"beyond 2^53", "9007199254740993"}, {"minus beyond 2^53", "-9007199254740993"},
      {"800 digits", std::string(800, '9')}, {"400 digits", "1" + std::string(399, '0')},
      // Fractions and exponents.
      {"fraction", "0.1"}, {"minus zero fraction", "-0.0"}, {"exponent", "1e2"}, {"capital exponent", "1E+2"},
      {"negative exponent", "1e-2"}, {"zero exponent", "0e0"}, {"dot without digits", "1."}, {"leading dot", ".5"},
      {"exponent without digits", "1e"}, {"exponent sign only", "1e+"}, {"dot then exponent", "1.e5"},
      {"largest double", "1.7976931348623157e308"}, {"rounds to the largest", "1.7976931348623158e308"},
      {"beyond doubles", "1.7976931348623159e308"}, {"overflow", "1e309"}, {"minus overflow", "-1e309"},
      {"huge exponent", "1e99999999999999999999"}, {"smallest denormal", "4.9406564584124654e-324"},
      {"rounds up to the smallest denormal", "2.4703282292062328e-324"}, {"underflows to zero", "2.4703282292062327e-324"},
      {"underflow", "1e-400"}, {"minus underflow", "-1e-400"}, {"tiny exponent", "1e-99999999999999999999"},
      {"zero with huge exponent", "0e99999"}, {"long fraction", "0." + std::string(700, '3')},
      {"long mantissa", "1" + std::string(500, '0') + "e-500"}, {"single precision edge", "3.4028235e38"},
      {"number then letter", "[12a]"}, {"hex", "0x10"},
      // Strings: escapes.
      {"escapes", R"(["\"\\\/\b\f\n\r\t"])"}, {"unknown escape", R"("\x")"}, {"escaped quote at the end", R"("\")"},
      {"backslash at the end", "\"\\"}, {"unicode escape", R"("\u0041\u00e9\u4e2d\uFFFF")"}, {"NUL escape", R"("\u0000")"},
      {"short unicode escape", R"("\u12")"}, {"bad hex", R"("\u12G4")"}, {"surrogate pair", R"("\ud83d\ude00")"},
      {"capital surrogate pair", R"("\uD83D\uDE00")"}, {"lone high surrogate", R"("\ud800")"},
      {"high surrogate then text", R"("\ud800abcdef")"}, {"high surrogate then a letter escape", R"("\ud800\u0041")"},
      {"two high surrogates", R"("\ud800\ud800")"}, {"lone low surrogate", R"("\udc00")"},
      {"low then high", R"("\udc00\ud800")"}, {"high surrogate then other escape", R"("\ud800\n")"},
      {"raw control character", "\"a\tb\""}, {"raw line feed", "\"a\nb\""}, {"escaped control", R"("\u001f")"},
      {"DEL is plain", "\"\x7f\""}, {"unclosed string", "\"abc"}, {"key escapes", R"({"\u0061":1,"a":2})"},
      // Strings: UTF-8.
      {"two bytes", "\"\xC3\xA9\""}, {"three bytes", "\"\xE4\xB8\xAD\""}, {"four bytes", "\"\xF0\x9F\x98\x80\""},
      {"Persian", "\"\xD9\x88\xD9\x86\xD8\xAF\xD8\xB1\xD8\xA7\""}, {"overlong two", "\"\xC0\x80\""}, {"overlong C1", "\"\xC1\xBF\""},
      {"overlong three", "\"\xE0\x80\x80\""}, {"overlong three high", "\"\xE0\x9F\xBF\""}, {"smallest three", "\"\xE0\xA0\x80\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""}, {"last before surrogates", "\"\xED\x9F\xBF\""},
      {"overlong four", "\"\xF0\x8F\xBF\xBF\""}, {"largest code point", "\"\xF4\x8F\xBF\xBF\""},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""}, {"F5", "\"\xF5\x80\x80\x80\""}, {"FF", "\"\xFF\""},
      {"lone continuation", "\"\x80\""}, {"truncated two", "\"\xC3\""}, {"truncated three", "\"\xE4\xB8\""},
      {"truncated four", "\"\xF0\x9F\x98\""}, {"bad continuation", "\"\xE4\x41\xAD\""}, {"UTF-8 outside strings", "\xC3\xA9"},
      // Repeated keys keep their last value, wherever they are.
      {"repeated key", R"({"a":1,"a":2})"}, {"repeated container key", R"({"a":[1,2],"b":0,"a":{"c":3}})"},
      {"repeated nested", R"([{"x":{"y":1,"y":[2]},"x":{"z":3}}])"},
  };
  for (const auto& c : cases) expect_agreement(c);
}

// A special byte at every offset of the eight-byte steps the string reader
// takes, in short and long strings.
TEST(Body, AgreesWithTheJsonReaderAtEveryOffsetOfAString) {
  // Complete escapes and characters stand beside broken ones. A lone backslash changes meaning
  // with its place: before an x it makes an unknown escape, at the end it escapes the closing
  // quote and leaves the string open.
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE4\xB8\xAD",
                                  "\xF0\x9F\x98\x80", "\x01", "\x1f", "\x7f", "\xC3", "\xED\xA0\x80", "\\", "\\ud800", "\x80"};
  // 7, 8 and 9 lie around one eight-byte step, 23 is two steps and seven bytes, 64 is eight whole
  // steps. Length 0 leaves the special alone between the quotes.
  for (std::size_t length : {0u, 7u, 8u, 9u, 23u, 64u}) {
    // The bound is inclusive so that the special also lands right before the closing quote.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string inner(length, 'x');
        inner.insert(at, special);
        const Agreement c{"at " + std::to_string(at) + " of " + std::to_string(length), "{\"d\":\"" + inner + "\"}"};
        expect_agreement(c);
      }
    }
  }
}

TEST(Body, LongStringsArriveWhole) {
  std::string base64;
  // 7919 is odd and so shares no factor with 64: every run of 64 characters uses the whole
  // alphabet once, in a scrambled order (A, v, e and so on). A lost or shifted block therefore
  // shows up in the comparison.
  for (std::size_t i = 0; i < (1u << 20); ++i) base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
  const std::string text = "{\"data\":\"" + base64 + "\"}";
  auto got = d::parse_call_body(text);
  ASSERT_TRUE(got);
  // Compared with the source string itself, not with the library's result. get_ref avoids copying
  // the megabyte.
  EXPECT_EQ((*got)["data"].get_ref<const std::string&>(), base64);
  expect_agreement({"1 MiB of base64", text});
  std::string escaped = text;
  // The middle of the text lies inside the base64, which has no backslash, so the insertion can't
  // split another escape.
  escaped.insert(escaped.size() / 2, "\\n\\u00e9");
  expect_agreement({"1 MiB with an escape in the middle", escaped});
  // Cuts off the last two bytes, the closing quote and the brace.
  expect_agreement({"1 MiB unclosed", text.substr(0, text.size() - 2)});
}

// Random JSON-like texts: values made of the pieces that matter (numbers at
// the edges, escapes, multi-byte text, repeated keys, nesting near the
// limit), written with random white space, then bytes changed, inserted,
// removed or cut off.
class TextMaker {
 public:
  // The same seed gives the same texts with the same standard library. The standard doesn't fix
  // how uniform_int_distribution draws, so another library may produce other texts.
  explicit TextMaker(std::uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string t;
    value(t, 0);
    // No mutation at all has a chance of 1/4 + 3/4 * 1/4 = 7/16; one, two or three have 3/16 each.
    // The loop stops at an empty text because mutate would then call pick(0).
    const int mutations = pick(4) == 0 ? 0 : pick(4);
    for (int i = 0; i < mutations && !t.empty(); ++i) mutate(t);
    return t;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1: with 0 the range would be 0 to -1, which the
  // distribution doesn't allow.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <std::size_t N>
  const char* one_of(const char* const (&items)[N]) { return items[pick(int(N))]; }

  void space(std::string& t) {
    static const char* const kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    t += one_of(kSpace);
  }

  void number(std::string& t) {
    static const char* const kNumbers[] = {"0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616",
                                           "-9223372036854775808", "-9223372036854775809", "9007199254740993",
                                           "1.5", "-0.0", "1e308", "1e309", "4.9e-324", "2.4703282292062328e-324",
                                           "1e-400", "3.4028235e38", "0.1", "6.02214076e23", "1E+2", "1e-2"};
    if (pick(2)) {
      t += one_of(kNumbers);
      return;
    }
    if (pick(3) == 0) t += '-';
    // One time in four the length goes up to 40 digits, past the 20 that the largest unsigned
    // 64-bit value has; otherwise it is at most 6.
    const int digits = 1 + pick(pick(4) == 0 ? 40 : 6);
    // Starts at 1 because JSON allows no leading zero. A plain 0 comes from kNumbers.
    t += char('1' + pick(9));
    for (int i = 1; i < digits; ++i) t += char('0' + pick(10));
    if (pick(3) == 0) {
      t += '.';
      for (int i = 0, n = 1 + pick(20); i < n; ++i) t += char('0' + pick(10));
    }
    if (pick(3) == 0) {
      t += "eE"[pick(2)];
      if (pick(2)) t += "+-"[pick(2)];
      // Exponents up to 699 go well past the range of doubles, so some unmutated texts overflow or
      // underflow.
      t += std::to_string(pick(2) ? pick(30) : pick(700));
    }
  }

  void string(std::string& t) {
    // Each piece is complete by itself, so any sequence of them is a valid string and only a
    // mutation breaks one. The two 16-character pieces give runs without anything special in them.
    static const char* const kPieces[] = {"a", "b", "key", "x y", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r",
                                          "\\t", "\\u0041", "\\u00e9", "\\u0000", "\\ud83d\\ude00", "\\uDBFF\\uDFFF",
                                          "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xD9\x88\xD9\x86",
                                          "ABCDEFGHIJKLMNOP", "0123456789+/abcd", "\x7f"};
    t += '"';
    // n is drawn once, before the loop. A pick in the condition would draw a new bound at each
    // turn.
    for (int i = 0, n = pick(8); i < n; ++i) t += one_of(kPieces);
    t += '"';
  }

  void value(std::string& t, int level) {
    space(t);
    // Past level 4 only the scalar kinds 0 to 3 remain, which ends the recursion after five
    // containers.
    const int kind = level > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0: number(t); break;
      case 1: string(t); break;
      case 2: t += one_of({"true", "false", "null"}); break;
      case 3: {
        // Nesting around the limit, now and then.
        if (pick(30) == 0) {
          // 120 to 135 levels. At the top level up to 128 is within the limit, but the containers
          // around it count too: 125 levels inside four containers make 129.
          const int deep = 120 + pick(16);
          t += std::string(std::size_t(deep), '[') + "0" + std::string(std::size_t(deep), ']');
        } else {
          number(t);
        }
        break;
      }
      case 4:
      case 5: {
        t += '[';
        for (int i = 0, n = pick(4); i < n; ++i) {
          if (i) t += ',';
          value(t, level + 1);
        }
        space(t);
        t += ']';
        break;
      }
      default: {
        t += '{';
        static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"data\"", "\"a\"", "\"\\u0061\"", "\"\xC3\xA9\""};
        for (int i = 0, n = pick(4); i < n; ++i) {
          if (i) t += ',';
          space(t);
          t += one_of(kKeys);
          space(t);
          t += ':';
          value(t, level + 1);
        }
        space(t);
        t += '}';
      }
    }
    space(t);
  }

  void mutate(std::string& t) {
    static const char kBytes[] = "{}[],:\"\\0123456789-+.eEtfnu \t\n\x01\x7f\xC3\xA9\xED\xA0\xF0\x9F\xEF\xBB\xBF";
    const std::size_t at = std::size_t(pick(int(t.size())));
    // sizeof counts the terminating NUL of kBytes, hence the - 1. The NUL byte is drawn
    // separately, one time in twenty.
    const char byte = pick(20) == 0 ? '\0' : kBytes[pick(int(sizeof kBytes - 1))];
    switch (pick(4)) {
      case 0: t[at] = byte; break;
      case 1: t.insert(t.begin() + std::ptrdiff_t(at), byte); break;
      case 2: t.erase(at, 1); break;
      // Keeps the first at bytes. As at is below the size, at least one byte goes, and at 0 the
      // text becomes empty.
      default: t.resize(at); break;
    }
  }

  // Shared by all the methods, and each pick advances it. Adding, removing or reordering a draw
  // changes all texts that follow.
  std::mt19937 rng_;
};

TEST(Body, AgreesWithTheJsonReaderOnGeneratedTexts) {
  TextMaker maker(20240917);
  int accepted = 0;
  constexpr int kTexts = 60000;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = maker.text();
    const auto differs = ref::disagreement(text);
    // Stops at the first difference. The text is printed as an escaped ASCII string, and invalid
    // UTF-8 is replaced because dump would otherwise throw on it.
    ASSERT_FALSE(differs) << "text " << i << ": " << json(text).dump(-1, ' ', true, json::error_handler_t::replace)
                          << "\n" << *differs;
    if (d::parse_call_body(text)) ++accepted;
  }
  // Both kinds are well represented.
  EXPECT_GT(accepted, kTexts / 5);
  // Between 12000 and 48000 of the 60000 texts must be accepted. If a change to TextMaker made
  // nearly all of them valid or nearly all broken, agreement would say little about the other
  // kind.
  EXPECT_LT(accepted, kTexts * 4 / 5);
}

}  // namespace
