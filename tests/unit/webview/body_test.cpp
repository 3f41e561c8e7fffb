// The body parsing step: JSON text to the call's value, nested at most
// kMaxBodyDepth levels deep (an object or an array is one level), so nothing
// recursive ever sees a deeper value. Any later parser must keep these.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"

namespace d = brimo::webview::detail;
using nlohmann::json;

namespace {

std::string arrays(std::size_t levels, std::string_view leaf = "1") {
  return std::string(levels, '[') + std::string(leaf) + std::string(levels, ']');
}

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
  for (const auto& text : cases) EXPECT_FALSE(d::parse_call_body(text)) << text.substr(0, 60);
}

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
    EXPECT_EQ(got->dump(), json::parse(text).dump()) << text;
  }
}

TEST(Body, TextThatIsNotJsonIsRefused) {
  const char* cases[] = {"", "{", "[1,]", "{\"a\":1} x", "{'a':1}", "nul", "\"\xff\"", "[1]]", "{\"a\"}"};
  for (const char* text : cases) EXPECT_FALSE(d::parse_call_body(text)) << text;
}

}  // namespace
