/*
 * Tests how read_json_reply sorts HTTP replies into a value or one of three errors, and how the
 * sign-in client reports an origin it cannot use. The first test feeds hand-made replies through a
 * table; the client tests use a loopback port, so they need no running service.
 */
#include <gtest/gtest.h>

#include "brimo/settings.h"
#include "brimo/tandem/net.h"

namespace {

using brimo::tandem::HttpReply;
using brimo::tandem::NetError;
using brimo::tandem::read_json_reply;

TEST(ReadJsonReply, ClassifiesStatusAndBody) {
  // The status decides first: 401 and 403 are Rejected whatever the body holds, and other codes
  // outside 200 to 299 are Unavailable, with 199 and 300 as the nearest misses. Only then does the
  // body count, so the 200 reply with valid JSON but false in its third field is BadReply, while
  // the 401 with false stays Rejected.
  const struct {
    HttpReply reply;
    // Empty means that the reply has to yield a value.
    std::optional<NetError> error;
  } cases[] = {
      {{401, "{\"token\":\"x\"}", true}, NetError::Rejected},
      {{403, "not json", true}, NetError::Rejected},
      {{401, "", false}, NetError::Rejected},
      {{500, "{}", true}, NetError::Unavailable},
      {{302, "", true}, NetError::Unavailable},
      {{404, "{}", true}, NetError::Unavailable},
      {{199, "{}", true}, NetError::Unavailable},
      {{300, "{}", true}, NetError::Unavailable},
      {{200, "", true}, NetError::BadReply},
      {{200, "<html>", true}, NetError::BadReply},
      {{200, "{\"a\":1", true}, NetError::BadReply},
      {{200, "{\"a\":1}", false}, NetError::BadReply},
      {{200, "\xef\xbb\xbf{\"a\":1}", true}, NetError::BadReply},  // a byte-order mark first
      {{200, "{\"a\":1}", true}, std::nullopt},
      {{204, "[]", true}, std::nullopt},
      {{299, " 5 ", true}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_json_reply(c.reply);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.reply.status << " " << c.reply.body;
      EXPECT_EQ(got.error(), *c.error) << c.reply.status << " " << c.reply.body;
    } else {
      EXPECT_TRUE(got.has_value()) << c.reply.status << " " << c.reply.body;
    }
  }
}

TEST(SigninClient, UnreachableOriginIsUnavailable) {
  // Port 1 on loopback: nothing listens, the connection is refused.
  brimo::tandem::SigninClient client({.origin = "https://127.0.0.1:1", .ca_file = {}});
  // All three calls share one client, so a failed request must not keep the next from reporting
  // its own error.
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::Unavailable);
  EXPECT_EQ(brimo::tandem::mint_ticket(client, "x").error(), NetError::Unavailable);
  EXPECT_EQ(brimo::tandem::client_session(client, "x").error(), NetError::Unavailable);
  // A header value with a line break cannot be built into a request.
  EXPECT_EQ(brimo::tandem::mint_ticket(client, "a\r\nX-Injected: 1").error(),
            NetError::Unavailable);
}

TEST(SigninClient, PlainHttpOriginIsRefused) {
  brimo::tandem::SigninClient client({.origin = "http://127.0.0.1:1", .ca_file = {}});
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::Unavailable);
}

TEST(SigninClient, DefaultsToTheCompiledInOrigin) {
  EXPECT_EQ(brimo::tandem::signin_client().origin(), brimo::settings::kServiceOrigin);
}

}  // namespace
