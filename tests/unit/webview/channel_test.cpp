// The invoke channel's pure parts: who called (origin derivation from the
// Origin header) and the per-run key.
#include <gtest/gtest.h>

#include <set>

#include "internal.h"

namespace d = brimo::webview::detail;
using Kind = brimo::context::CallerOrigin::Kind;

namespace {

struct OriginCase {
  const char* header;
  Kind kind;
  const char* scheme;
  const char* host;
};

TEST(Origin, DerivedFromTheOriginHeader) {
  const OriginCase cases[] = {
      {"weft://localhost", Kind::Local, "weft", "localhost"},
      {"https://panel.brimo.test", Kind::Remote, "https", "panel.brimo.test"},
      {"https://panel.brimo.test:8443", Kind::Remote, "https", "panel.brimo.test"},  // port is not part of the host
      {"HTTPS://PANEL.Brimo.Test", Kind::Remote, "https", "panel.brimo.test"},      // serialized as the parser does
      {"http://panel.brimo.test", Kind::Remote, "http", "panel.brimo.test"},
      {"https://xn--mnchen-3ya.test", Kind::Remote, "https", "xn--mnchen-3ya.test"},
      {"https://127.0.0.1", Kind::Remote, "https", "127.0.0.1"},
      // Opaque, missing or unparsable origins admit nothing.
      {"null", Kind::Remote, "", ""},
      {"", Kind::Remote, "", ""},
      {"not a url", Kind::Remote, "", ""},
      // Only our page scheme is Local; the channel's own scheme is not.
      {"weft-ipc://localhost", Kind::Remote, "weft-ipc", "localhost"},
  };
  for (const auto& c : cases) {
    auto o = d::derive_origin(c.header);
    EXPECT_EQ(o.kind, c.kind) << c.header;
    EXPECT_EQ(o.scheme, c.scheme) << c.header;
    EXPECT_EQ(o.host, c.host) << c.header;
  }
}

TEST(Origin, OnlyAllowedOriginsPassTheShellCapability) {
  auto capability = brimo::context::app_capability();
  auto allowed = [&](const char* header) {
    return capability.permits("tts_stop", "main", "main", d::derive_origin(header));
  };
  EXPECT_TRUE(allowed("weft://localhost"));
  EXPECT_FALSE(allowed("null"));
  EXPECT_FALSE(allowed(""));
  EXPECT_FALSE(allowed("weft-ipc://localhost"));
  EXPECT_FALSE(allowed("http://localhost"));
}

TEST(Key, MatchesOnlyTheExactKey) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(d::key_matches(key, key));
  EXPECT_FALSE(d::key_matches("", key));
  EXPECT_FALSE(d::key_matches(key.substr(0, 31), key));
  EXPECT_FALSE(d::key_matches(key + "0", key));
  EXPECT_FALSE(d::key_matches("0123456789ABCDEF0123456789abcdef", key));
  EXPECT_FALSE(d::key_matches("1123456789abcdef0123456789abcdef", key));
  EXPECT_FALSE(d::key_matches("", ""));  // an empty key never matches
}

TEST(Key, FreshRandom128BitsAsHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string k = d::make_invoke_key();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Key, PageApiCarriesTheKey) {
  std::string script = d::page_api_script("feedfacefeedfacefeedfacefeedface", "0badc0de0badc0de0badc0de0badc0de");
  EXPECT_NE(script.find("'feedfacefeedfacefeedfacefeedface'"), std::string::npos);
  EXPECT_EQ(script.find("@WEFT_INVOKE_KEY@"), std::string::npos);
  EXPECT_NE(script.find("__WEFT__"), std::string::npos);
  // The line token is shared with the sender, which never holds the key.
  EXPECT_NE(script.find("'0badc0de0badc0de0badc0de0badc0de'"), std::string::npos);
  EXPECT_EQ(script.find("@WEFT_LINE_TOKEN@"), std::string::npos);
  std::string sender = d::sender_script("0badc0de0badc0de0badc0de0badc0de");
  EXPECT_NE(sender.find("'0badc0de0badc0de0badc0de0badc0de'"), std::string::npos);
  EXPECT_EQ(sender.find("@WEFT_LINE_TOKEN@"), std::string::npos);
  EXPECT_EQ(sender.find("feedface"), std::string::npos);
}

}  // namespace
