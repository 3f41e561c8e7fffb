// Argument helpers: the dispatcher's texts for missing, mistyped and
// bytes-payload arguments, and optional = missing or null.
#include <gtest/gtest.h>

#include <limits>

#include "brimo/webview/args.h"

namespace wv = brimo::webview;
using nlohmann::json;

namespace {

// Feeds small JSON texts, and byte payloads built directly, to the argument helpers and compares
// both the values and the exact error strings. required_arg gives a value or an error, while
// optional_arg puts an optional inside that result, so absence and failure stay apart. The text
// type_mismatch gives on its own reappears behind a prefix naming the key and the command when
// either helper rejects a value. Malformed JSON in a test makes json::parse throw, which fails
// that test.
wv::Payload args(const char* text) { return json::parse(text); }

TEST(Args, MissingRequiredKeyNamesKeyAndCommand) {
  auto r = wv::required_arg<std::string>("tts_speak", args(R"({"lang":"fa"})"), "text");
  // ASSERT rather than EXPECT: it leaves the test before error() is read from a result that holds
  // a value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `text` for command `tts_speak`: command tts_speak missing required key text");
}

TEST(Args, RequiredValuesOfTheRightType) {
  // The parser keeps three kinds of number here: 1.5 is floating, 7 and 18446744073709551615 (2^64
  // - 1, too big for a signed 64-bit integer) are unsigned, and -3 is signed.
  wv::Payload p = args(R"({"s":"x","n":1.5,"i":7,"big":18446744073709551615,"b":true,"neg":-3})");
  EXPECT_EQ(wv::required_arg<std::string>("c", p, "s").value(), "x");
  EXPECT_DOUBLE_EQ(wv::required_arg<double>("c", p, "n").value(), 1.5);
  EXPECT_DOUBLE_EQ(wv::required_arg<double>("c", p, "i").value(), 7.0);  // integers are numbers too
  EXPECT_FLOAT_EQ(wv::required_arg<float>("c", p, "n").value(), 1.5f);
  EXPECT_EQ(wv::required_arg<std::uint64_t>("c", p, "i").value(), 7u);
  EXPECT_EQ(wv::required_arg<std::uint64_t>("c", p, "big").value(), 18446744073709551615ull);
  EXPECT_EQ(wv::required_arg<std::int64_t>("c", p, "neg").value(), -3);
  EXPECT_TRUE(wv::required_arg<bool>("c", p, "b").value());
}

TEST(Args, FloatsOutsideTheirRangeBecomeInfinity) {
  // All three fit a double. `tiny` is hugely negative, not close to zero. `edge` lies slightly
  // above the largest float (about 3.40282347e38) but nearer to it than to 2^128, so it must round
  // down to that maximum; a plain "greater than max" test would wrongly give infinity.
  wv::Payload p = args(R"({"huge":1e300,"tiny":-1e300,"edge":3.4028235e38})");
  EXPECT_EQ(wv::required_arg<float>("c", p, "huge").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(wv::required_arg<float>("c", p, "tiny").value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(wv::required_arg<float>("c", p, "edge").value(), std::numeric_limits<float>::max());
}

struct Mismatch {
  const char* value;  // JSON text of the argument
  const char* type;   // "string", "f64", "u64", "i64", "bool"
  const char* detail;
};

// Turns the type name of a table row into a template argument, which has to be fixed at compile
// time. The result is empty when the value fits the type.
std::optional<std::string> detail_for(const Mismatch& m) {
  json v = json::parse(m.value);
  std::string t = m.type;
  if (t == "string") return wv::type_mismatch<std::string>(v);
  if (t == "f64") return wv::type_mismatch<double>(v);
  if (t == "u64") return wv::type_mismatch<std::uint64_t>(v);
  if (t == "i64") return wv::type_mismatch<std::int64_t>(v);
  // Any name not matched above lands here, so a new type in the table needs its own branch or it
  // is checked as bool.
  return wv::type_mismatch<bool>(v);
}

TEST(Args, TypeMismatchTexts) {
  // An integer outside the range is an "invalid value" (-1 as u64, or 2^63, one past the i64
  // maximum), while a wrong kind is an "invalid type". 1.0 counts as floating although it is
  // whole, and is printed with its ".0".
  const Mismatch cases[] = {
      {R"("x")", "u64", R"(invalid type: string "x", expected u64)"},
      {"-1", "u64", "invalid value: integer `-1`, expected u64"},
      {"1.5", "u64", "invalid type: floating point `1.5`, expected u64"},
      {"1.0", "u64", "invalid type: floating point `1.0`, expected u64"},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"5", "string", "invalid type: integer `5`, expected a string"},
      {"true", "string", "invalid type: boolean `true`, expected a string"},
      {"[1]", "string", "invalid type: sequence, expected a string"},
      {R"({"a":1})", "string", "invalid type: map, expected a string"},
      {R"("1")", "f64", R"(invalid type: string "1", expected f64)"},
      {R"("say \"hi\"")", "f64", R"(invalid type: string "say \"hi\"", expected f64)"},
      {"null", "bool", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto d = detail_for(c);
    ASSERT_TRUE(d) << c.value << " as " << c.type;
    EXPECT_EQ(*d, c.detail) << c.value << " as " << c.type;
  }
  // json(0) is built from an int, so it is stored as signed, unlike a parsed 0; u64 has to accept
  // non-negative values of both kinds.
  EXPECT_FALSE(wv::type_mismatch<std::uint64_t>(json(0)));
  EXPECT_FALSE(wv::type_mismatch<double>(json(-2)));
}

TEST(Args, MismatchIsWrappedWithKeyAndCommand) {
  auto r = wv::required_arg<std::uint64_t>("brimo_update_begin", args(R"({"filename":"a.exe","total":1.5})"), "total");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `total` for command `brimo_update_begin`: invalid type: floating point `1.5`, expected u64");
  // Only a missing key or null counts as absent; a present value that does not fit is still an
  // error.
  auto o = wv::optional_arg<std::uint64_t>("brimo_update_begin", args(R"({"total":-1})"), "total");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "invalid args `total` for command `brimo_update_begin`: invalid value: integer `-1`, expected u64");
}

TEST(Args, OptionalMissingOrNullIsAbsent) {
  wv::Payload p = args(R"({"rate":null,"lang":"en"})");
  auto rate = wv::optional_arg<double>("tts_speak", p, "rate");
  // The outer check says the call succeeded, the inner has_value() whether an argument was given.
  ASSERT_TRUE(rate);
  EXPECT_FALSE(rate->has_value());
  auto width = wv::optional_arg<double>("tts_speak", p, "width");
  ASSERT_TRUE(width);
  EXPECT_FALSE(width->has_value());
  auto lang = wv::optional_arg<std::string>("tts_speak", p, "lang");
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->value(), "en");
  // A required argument that is null is not missing: it has the wrong type.
  auto text = wv::required_arg<std::string>("tts_speak", args(R"({"text":null})"), "text");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid args `text` for command `tts_speak`: invalid type: null, expected a string");
}

TEST(Args, BytesPayloadFailsEveryJsonArgument) {
  wv::Payload bytes = wv::Bytes{1, 2, 3};
  auto r = wv::required_arg<std::string>("brimo_update_chunk", bytes, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `data` for command `brimo_update_chunk`: command brimo_update_chunk expected a value for "
            "key data but the IPC call used a bytes payload");
  // Even an optional argument fails here: a bytes payload is not treated as an object lacking the
  // key.
  auto o = wv::optional_arg<double>("brimo_window_ctl", bytes, "width");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(),
            "invalid args `width` for command `brimo_window_ctl`: command brimo_window_ctl expected a value for key "
            "width but the IPC call used a bytes payload");
}

// A string read as a view is the payload's own string, not a copy; every
// error text is the one a string argument gets.
TEST(Args, StringViewsAreThePayloadsOwnText) {
  // The payload must be a named variable that outlives `data`: a view into a temporary would
  // dangle after the statement.
  wv::Payload p = args(R"({"data":"QUJD","lang":null,"n":5})");
  auto data = wv::required_arg<std::string_view>("brimo_update_chunk", p, "data");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "QUJD");
  // Compares addresses, since equal text alone would not rule out a copy.
  EXPECT_EQ(data->data(), std::get<json>(p)["data"].get_ref<const std::string&>().data());
  auto lang = wv::optional_arg<std::string_view>("tts_speak", p, "lang");
  ASSERT_TRUE(lang);
  EXPECT_FALSE(lang->has_value());

  const wv::Payload bytes = wv::Bytes{1};
  const struct {
    const wv::Payload& payload;
    // Covers a wrong type, a missing key, a null and a bytes payload, in that order.
    const char* key;
  } failures[] = {{p, "n"}, {p, "missing"}, {p, "lang"}, {bytes, "data"}};
  for (const auto& f : failures) {
    auto as_view = wv::required_arg<std::string_view>("c", f.payload, f.key);
    auto as_string = wv::required_arg<std::string>("c", f.payload, f.key);
    ASSERT_FALSE(as_view) << f.key;
    ASSERT_FALSE(as_string) << f.key;
    EXPECT_EQ(as_view.error(), as_string.error()) << f.key;
  }
  EXPECT_EQ(wv::type_mismatch<std::string_view>(json(5)), wv::type_mismatch<std::string>(json(5)));
}

// The trailing space of the name is kept, hence two spaces before "not".
TEST(Args, NotFoundText) { EXPECT_EQ(wv::command_not_found("tts_stop "), "Command tts_stop  not found"); }

}  // namespace
