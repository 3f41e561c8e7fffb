/*
 * Tests the shared sign-in record from its fields to the credential store. Records are built with
 * create, written with to_json, read back with parse_record, and then stored, loaded and deleted
 * through an in-memory store. The parser tables pair accepted texts with near misses, so a change
 * in strictness shows up on one side or the other. The store tests keep apart two outcomes that
 * are easy to confuse: no usable record, which is a success, and a store that failed.
 */
#include <gtest/gtest.h>

#include "brimo/credstore/store.h"
#include "brimo/settings.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"
#include "test_support.h"

namespace {

using brimo::tandem::parse_record;
using brimo::tandem::SharedRecord;

const std::string kToken16 = "abcdefghij+-./=_";  // 16 token characters
// 20 characters, none of which needs escaping in JSON, so the tests can splice it into their texts
// as it is.
const std::string kTok = "tok_0123456789abcdef";

TEST(StoreIds, SharedAccountUnderTheCompiledInService) {
  const auto ids = brimo::tandem::store_ids();
  EXPECT_EQ(ids.service, brimo::settings::kStoreService);
  EXPECT_EQ(ids.account, "shared");
}

TEST(SharedRecord, CreateValidatesBounds) {
  // Pairs each limit with its neighbour: user ids of 64 and 65 characters, tokens of 16 and 15,
  // and of 4096 and 4097. The tokens with a space or a quote are 17 long, so they fail for the
  // character and not for the length.
  const struct {
    std::string user_id, token;
    bool ok;
  } cases[] = {
      {std::string(64, 'u'), kToken16, true},
      {"u", std::string(4096, 'T'), true},
      {"A-z_9", "~abcdefghijklmn~", true},
      {std::string(65, 'u'), kToken16, false},
      {"", kToken16, false},
      {"a.b", kToken16, false},
      {"a b", kToken16, false},
      {"\xc3\xa9", kToken16, false},
      {"u", std::string(15, 'T'), false},
      {"u", std::string(4097, 'T'), false},
      {"u", "abcdefghijklmno p", false},
      {"u", "abcdefghijklmnop\"", false},
      {"u", "", false},
  };
  for (const auto& c : cases) {
    // Taken before create, so the record's time can equal it but not lie before it.
    const auto before = brimo::tandem::now_ms();
    const auto r = SharedRecord::create(c.user_id, c.token);
    EXPECT_EQ(r.has_value(), c.ok) << c.user_id.size() << "/" << c.token.size();
    if (r) {
      EXPECT_EQ(r->v, 1);
      EXPECT_EQ(r->user_id, c.user_id);
      EXPECT_EQ(r->refresh_token, c.token);
      EXPECT_GE(r->updated_at, before);
    }
  }
}

TEST(SharedRecord, ToJsonIsCompactAndOrdered) {
  SharedRecord r;
  r.user_id = "user-1";
  r.refresh_token = "a/b+c=d.e_f~g-hij";
  // Contains a slash, which JSON allows to be escaped; the expected text shows that it is written
  // plain.
  r.updated_at = 1700000000123;
  EXPECT_EQ(r.to_json(),
            R"({"v":1,"user_id":"user-1","refresh_token":"a/b+c=d.e_f~g-hij","updated_at":1700000000123})");
  const auto made = SharedRecord::create("u_2", kToken16);
  ASSERT_TRUE(made);
  const auto text = made->to_json();
  EXPECT_EQ(text.rfind("{\"v\":", 0), 0u);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Compares whole records, so updated_at has to survive the round trip as well.
  EXPECT_EQ(parse_record(text), made);
}

TEST(SharedRecord, ParseAcceptsBothShapes) {
  const struct {
    std::string text;
    std::int64_t updated_at;
  } cases[] = {
      {R"({"v":1,"user_id":"u","refresh_token":")" + kTok + R"(","updated_at":5})", 5},
      {R"( {"updated_at":-7,"refresh_token":")" + kTok + R"(","user_id":"u","v":1} )", -7},
      {R"({"v":1,"user_id":"u","refresh_token":")" + kTok + R"("})", 0},
      {"\t\r\n{\"v\":1,\"user_id\":\"u\",\"refresh_token\":\"" + kTok + "\"}\n", 0},
      {R"({"x":{"v":2,"v":3},"v":1,"y":[1,{"a":null}],"user_id":"u","z":1.5,"refresh_token":")" +
           kTok + R"(","w":true})",
       0},
      {R"({"v":1,"user_\u0069d":"u","refresh_token":"tok_0123456789ab\u0063def"})", 0},
      {R"([1,"u",")" + kTok + R"("])", 0},
      {R"([1,"u",")" + kTok + R"(",1700000000000])", 1700000000000},
      {R"({"v":1,"user_id":"u","refresh_token":")" + kTok + R"(","updated_at":9223372036854775807})",
       INT64_MAX},
  };
  for (const auto& c : cases) {
    const auto r = parse_record(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->v, 1);
    // All cases describe the same user and token, so only updated_at differs from row to row.
    EXPECT_EQ(r->user_id, "u");
    EXPECT_EQ(r->refresh_token, kTok);
    EXPECT_EQ(r->updated_at, c.updated_at) << c.text;
  }
}

TEST(SharedRecord, ParseRefusesInvalidTexts) {
  const std::string t = kTok;
  // Many rows are one step from an accepted text. The time 9223372036854775808 is one more than
  // INT64_MAX, 1.0 is not taken as the integer 1, and a null time is refused although a missing
  // one is fine. A vertical tab is not JSON white space, unlike the tab and line breaks accepted
  // above. Arrays of two or five entries are too short or too long.
  const std::string cases[] = {
      "",
      "   ",
      "null",
      "\"text\"",
      "1",
      "{}",
      "[]",
      R"({"v":2,"user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":256,"user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":-1,"user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":1.0,"user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":"1","user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":1,"user_id":")" + std::string(65, 'u') + R"(","refresh_token":")" + t + R"("})",
      R"({"v":1,"user_id":"u","refresh_token":"tok 0123456789abcdef"})",
      R"({"v":1,"user_id":"u","refresh_token":"short"})",
      R"({"v":1,"user_id":"u"})",
      R"({"user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":1,"user_id":7,"refresh_token":")" + t + R"("})",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","updated_at":"5"})",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","updated_at":1.5})",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","updated_at":9223372036854775808})",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(","updated_at":null})",
      R"({"v":1,"user_id":{"id":"u"},"refresh_token":")" + t + R"("})",
      // a repeated known key
      R"({"v":1,"user_id":"u","user_id":"u","refresh_token":")" + t + R"("})",
      R"({"v":1,"v":1,"user_id":"u","refresh_token":")" + t + R"("})",
      // anything after the record
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"("}{"v":1})",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"("} x)",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"("},)",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(")",
      "\v{\"v\":1,\"user_id\":\"u\",\"refresh_token\":\"" + t + "\"}",
      // a byte-order mark is a byte before the JSON like any other
      "\xef\xbb\xbf{\"v\":1,\"user_id\":\"u\",\"refresh_token\":\"" + t + "\"}",
      " \xef\xbb\xbf[1,\"u\",\"" + t + "\"]",
      R"([1,"u"])",
      R"([1,"u",")" + t + R"(",5,6])",
      R"([1,"u",")" + t + R"(",[5]])",
      R"([2,"u",")" + t + R"("])",
      R"(["1","u",")" + t + R"("])",
      R"({"v":1,"user_id":"u","refresh_token":")" + t + R"(" /* c */})",
      "{\"v\":1,\"user_id\":\"\xff\",\"refresh_token\":\"" + t + "\"}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_record(text).has_value()) << text;
}

TEST(Utf16Units, CountsCodeUnits) {
  using brimo::credstore::utf16_units;
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units("\xc3\xa9"), 1u);
  EXPECT_EQ(utf16_units("\xe2\x82\xac"), 1u);
  // Characters above U+FFFF take a surrogate pair in UTF-16, so this single one counts as two.
  EXPECT_EQ(utf16_units("\xf0\x9f\x98\x80"), 2u);
  // Checks for an empty result, not for a count of 0: text that is not valid UTF-8 has no length
  // at all.
  EXPECT_FALSE(utf16_units("\xff"));
  // A lead byte whose continuation byte is missing.
  EXPECT_FALSE(utf16_units("\xc3"));
  EXPECT_FALSE(utf16_units("\xc0\x80"));          // overlong
  EXPECT_FALSE(utf16_units("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(utf16_units("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(RecordStore, StoreLoadDelete) {
  tandem_test::MemoryStore store;
  const auto ids = brimo::tandem::store_ids();
  auto absent = brimo::tandem::load_record(ids, store);
  // The outer result reports whether the store could be read, the inner one whether it held a
  // record.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const auto rec = SharedRecord::create("user", kToken16);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(brimo::tandem::store_record(ids, rec->to_json(), store));
  EXPECT_EQ(store.items.at("shared." + ids.service), rec->to_json());
  auto loaded = brimo::tandem::load_record(ids, store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, rec);

  // A text that is not a record reads as none and stays where it is.
  ASSERT_TRUE(brimo::tandem::store_record(ids, "{\"v\":2}", store));
  loaded = brimo::tandem::load_record(ids, store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  // Loading only reads: the invalid text is still there, whereas forget_shared would delete it.
  EXPECT_EQ(store.items.size(), 1u);

  EXPECT_TRUE(brimo::tandem::delete_record(ids, store));
  EXPECT_TRUE(store.items.empty());
  // Deleting when nothing is stored is a success too, so callers need not look first.
  EXPECT_TRUE(brimo::tandem::delete_record(ids, store));
}

TEST(RecordStore, StoreKeepsTheLengthLimit) {
  tandem_test::MemoryStore store;
  const auto ids = brimo::tandem::store_ids();
  // 1280 units are the most that fit, and 1281 the first length refused.
  EXPECT_TRUE(brimo::tandem::store_record(ids, std::string(1280, 'x'), store));
  const auto too_long = brimo::tandem::store_record(ids, std::string(1281, 'x'), store);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().find("longer"), std::string::npos);
  // 1280 units of a two-byte character still fit; one four-byte character
  // more (two units) does not.
  std::string wide;
  // Makes 2560 bytes but 1280 units, which shows that the limit does not count bytes.
  for (int i = 0; i < 1280; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(brimo::tandem::store_record(ids, wide, store));
  // 1279 units plus 2 give 1281, one too many, although the text has only 1280 characters.
  EXPECT_FALSE(brimo::tandem::store_record(ids, std::string(1279, 'x') + "\xf0\x9f\x98\x80", store));
  EXPECT_FALSE(brimo::tandem::store_record(ids, "\xff", store));
  // Only the two accepted texts arrived; the refused ones were stopped before the store was
  // called.
  EXPECT_EQ(store.writes, 2);
}

TEST(RecordStore, StoreErrorsArriveAsText) {
  tandem_test::MemoryStore store;
  const auto ids = brimo::tandem::store_ids();
  store.fail_read = store.fail_write = store.fail_remove = true;
  const auto loaded = brimo::tandem::load_record(ids, store);
  ASSERT_FALSE(loaded.has_value());
  // The store's own message is passed on unchanged.
  EXPECT_EQ(loaded.error(), "read refused");
  EXPECT_FALSE(brimo::tandem::store_record(ids, "{}", store));
  EXPECT_FALSE(brimo::tandem::delete_record(ids, store));
}

TEST(RecordStore, SecretThatIsNotTextIsAnError) {
  tandem_test::MemoryStore store;
  const auto ids = brimo::tandem::store_ids();
  // Not valid UTF-8. Unlike the readable text {"v":2} above, which loads as no record, this has to
  // come back as an error.
  store.items["shared." + ids.service] = "\xff\xfe";
  const auto loaded = brimo::tandem::load_record(ids, store);
  EXPECT_FALSE(loaded.has_value());
}

}  // namespace
