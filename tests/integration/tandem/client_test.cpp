// The sign-in client against a real loopback HTTPS service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "brimo/tandem/net.h"
#include "tls_fixture.h"

namespace {

using brimo::tandem::NetError;
using brimo::tandem::SigninClient;
using tandem_test::Answer;
using tandem_test::TestService;

// Without ca_file the handshake with a TestService fails, as UntrustedCertificateIsUnavailable
// shows.
SigninClient client_for(const TestService& service, const std::string& host = "127.0.0.1") {
  return SigninClient({.origin = service.origin(host),
                       .ca_file = tandem_test::test_pki().ca_file.string()});
}

Answer reply(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// One scripted reply for one operation and the outcome it must give.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  std::optional<NetError> error;
};

const std::string kTicket16 = "0123456789abcdef";

// The status is judged before the body: the 401 and 500 rows carry well-formed tokens and still
// fail, each with its own error. Under 200, both fields must be strings in a JSON object, an empty
// access token passes and an unknown field such as extra is ignored.
TEST(ServiceClient, RefreshRepliesAreClassified) {
  const ReplyCase cases[] = {
      {"ok", 200, R"({"token":"a1","refreshToken":"r2","extra":1})", std::nullopt},
      {"empty access token", 200, R"({"token":"","refreshToken":"r2"})", std::nullopt},
      {"401", 401, R"({"token":"a1","refreshToken":"r2"})", NetError::Rejected},
      {"403", 403, "", NetError::Rejected},
      {"500", 500, R"({"token":"a1","refreshToken":"r2"})", NetError::Unavailable},
      {"404", 404, "", NetError::Unavailable},
      {"empty body", 200, "", NetError::BadReply},
      {"not json", 200, "<html>hi</html>", NetError::BadReply},
      {"array", 200, "[]", NetError::BadReply},
      {"no refreshToken", 200, R"({"token":"a1"})", NetError::BadReply},
      {"token not a string", 200, R"({"token":5,"refreshToken":"r2"})", NetError::BadReply},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    service.answer("/api/auth/refresh", reply(c.status, c.body));
    const auto got = brimo::tandem::refresh_tokens(client, "refresh-token-1");
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->second, "r2") << c.name;
    }
  }
  service.answer("/api/auth/refresh", reply(200, R"({"token":" a ","refreshToken":"r"})"));
  const auto ok = brimo::tandem::refresh_tokens(client, "x");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, " a ");  // passed on untrimmed
}

// The rows place the lower limit for a ticket between 15 and 16 characters. The number in the
// third row has 19 digits, so it is refused for its type and not for being short.
TEST(ServiceClient, TicketRepliesAreClassified) {
  const ReplyCase cases[] = {
      {"16 bytes", 200, R"({"ticket":")" + kTicket16 + R"("})", std::nullopt},
      {"15 bytes", 200, R"({"ticket":"0123456789abcde"})", NetError::BadReply},
      {"ticket a number", 200, R"({"ticket":1234567890123456789})", NetError::BadReply},
      {"array", 200, "[]", NetError::BadReply},
      {"empty", 200, "", NetError::BadReply},
      {"401", 401, "{}", NetError::Rejected},
      {"403", 403, "{}", NetError::Rejected},
      {"500", 500, "{}", NetError::Unavailable},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    service.answer("/api/sso/ticket", reply(c.status, c.body));
    const auto got = brimo::tandem::mint_ticket(client, "access-1");
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, kTicket16);
    }
  }
}

// Success needs a non-empty string id inside a user object and a token beside it; each BadReply
// row breaks one of these and keeps the rest valid. The name in the good row is ignored.
TEST(ServiceClient, ClientSessionRepliesAreClassified) {
  const ReplyCase cases[] = {
      {"ok", 200, R"({"user":{"id":"u-1","name":"x"},"token":"a","refreshToken":"r"})", std::nullopt},
      {"id empty", 200, R"({"user":{"id":""},"token":"a","refreshToken":"r"})", NetError::BadReply},
      {"id a number", 200, R"({"user":{"id":7},"token":"a","refreshToken":"r"})", NetError::BadReply},
      {"user not an object", 200, R"({"user":"u-1","token":"a","refreshToken":"r"})",
       NetError::BadReply},
      {"no token", 200, R"({"user":{"id":"u-1"},"refreshToken":"r"})", NetError::BadReply},
      {"403", 403, "", NetError::Rejected},
      {"502", 502, "", NetError::Unavailable},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    service.answer("/api/sso/client-session", reply(c.status, c.body));
    const auto got = brimo::tandem::client_session(client, kTicket16);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->user_id, "u-1");
      EXPECT_EQ(got->token, "a");
      EXPECT_EQ(got->refresh_token, "r");
    }
  }
}

// Four calls are made in a fixed order and the log is compared by position, so expected must list
// the paths in the order of the calls.
TEST(ServiceClient, SendsExactBodiesAndHeaders) {
  TestService service;
  // A lambda called on the spot, since reply() takes no headers. The cookie comes with the first
  // answer so that the three later requests would show it if the client stored it.
  service.answer("/api/auth/refresh", [] {
    Answer a = reply(200, R"({"token":"acc","refreshToken":"r2"})");
    a.headers.emplace("Set-Cookie", "session=abc; Path=/");
    return a;
  }());
  service.answer("/api/sso/ticket", reply(200, R"({"ticket":")" + kTicket16 + R"("})"));
  service.answer("/api/sso/client-session", reply(200, R"({"user":{"id":"u"},"token":"a","refreshToken":"r"})"));
  service.answer("/api/auth/logout", reply(500, "nope"));
  auto client = client_for(service);

  // The quote must reach the service escaped with a backslash inside the JSON string, while the
  // accented letter stays as its own bytes and does not become a JSON escape.
  ASSERT_TRUE(brimo::tandem::refresh_tokens(client, "ref\"tok\u00e9"));
  ASSERT_TRUE(brimo::tandem::mint_ticket(client, "acc"));
  ASSERT_TRUE(brimo::tandem::client_session(client, kTicket16));
  brimo::tandem::logout_everywhere(client, "ref-2");

  const auto log = service.requests();
  ASSERT_EQ(log.size(), 4u);
  const struct {
    const char* path;
    std::string body;
  } expected[] = {
      {"/api/auth/refresh", "{\"refreshToken\":\"ref\\\"tok\u00e9\"}"},
      {"/api/sso/ticket", R"({"panel":"ruvo-desktop"})"},
      {"/api/sso/client-session", R"({"ticket":")" + kTicket16 + R"("})"},
      {"/api/auth/logout", R"({"everywhere":true,"refreshToken":"ref-2"})"},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(log[i].method, "POST");
    EXPECT_EQ(log[i].path, expected[i].path);
    // Compared as exact text, so key order and spacing count: everywhere comes before
    // refreshToken.
    EXPECT_EQ(log[i].body, expected[i].body);
    EXPECT_EQ(log[i].header("Content-Type"), "application/json");
    EXPECT_EQ(log[i].header("User-Agent"), "BrimoDesktop-Signin/0.1.0");
    EXPECT_FALSE(log[i].has("Cookie"));  // the Set-Cookie of the first reply is not kept
    EXPECT_EQ(log[i].has("Authorization"), i == 1);
  }
  EXPECT_EQ(log[1].header("Authorization"), "Bearer acc");
}

// A line break in the token would start a header line of its own, so the client refuses the token
// before it sends anything. The service has a good ticket ready, so a request that did go out
// would fail both checks.
TEST(ServiceClient, InvalidBearerIsNotSent) {
  TestService service;
  service.answer("/api/sso/ticket", reply(200, R"({"ticket":")" + kTicket16 + R"("})"));
  auto client = client_for(service);
  EXPECT_EQ(brimo::tandem::mint_ticket(client, "acc\r\nX-Evil: 1").error(), NetError::Unavailable);
  EXPECT_TRUE(service.requests().empty());
}

// The 302 is followed and the final 500 is what gets classified. The two log entries tell this
// from a client that stops at the redirect, which the error alone might not.
TEST(ServiceClient, RedirectsEndingAtAnErrorAreUnavailable) {
  TestService service;
  Answer moved = reply(302, "");
  moved.redirect = service.origin() + "/elsewhere";
  service.answer("/api/sso/ticket", moved);
  service.answer("/elsewhere", reply(500, "{}"));
  auto client = client_for(service);
  EXPECT_EQ(brimo::tandem::mint_ticket(client, "acc").error(), NetError::Unavailable);
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, "/elsewhere");
}

TEST(ServiceClient, RedirectToAnotherHostDropsTheBearer) {
  TestService service, other;
  Answer moved = reply(302, "");
  moved.redirect = other.origin("localhost") + "/landing";
  service.answer("/api/sso/ticket", moved);
  other.answer("/landing", reply(200, R"({"ticket":")" + kTicket16 + R"("})"));
  auto client = client_for(service);
  const auto got = brimo::tandem::mint_ticket(client, "acc");
  ASSERT_TRUE(got.has_value());
  const auto log = other.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].has("Authorization"));
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer acc");
}

// The plain service would hand out a valid ticket, so a client that followed the redirect would
// succeed and fail the first check.
TEST(ServiceClient, RedirectToPlainHttpIsNotFollowed) {
  TestService service;
  TestService plain(false);
  Answer moved = reply(307, "");
  moved.redirect = plain.origin() + "/api/sso/ticket";
  service.answer("/api/sso/ticket", moved);
  plain.answer("/api/sso/ticket", reply(200, R"({"ticket":")" + kTicket16 + R"("})"));
  auto client = client_for(service);
  EXPECT_EQ(brimo::tandem::mint_ticket(client, "acc").error(), NetError::Unavailable);
  EXPECT_TRUE(plain.requests().empty());
}

// The test CA is not among the system's roots, so the handshake fails and no request is logged.
// The good reply is scripted to make an accepted certificate show as a success.
TEST(ServiceClient, UntrustedCertificateIsUnavailable) {
  TestService service;
  service.answer("/api/auth/refresh", reply(200, R"({"token":"a","refreshToken":"r"})"));
  SigninClient client({.origin = service.origin(), .ca_file = {}});  // the system's roots only
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::Unavailable);
  EXPECT_TRUE(service.requests().empty());
}

// The lower bound shows that the time-out ended the call and not some earlier failure, which would
// also be Unavailable.
TEST(ServiceClient, ServerThatNeverAnswersIsBounded) {
  TestService service;
  Answer hang;
  hang.mode = Answer::Mode::Hang;
  service.answer("/api/auth/refresh", hang);
  auto client = client_for(service);
  const auto start = std::chrono::steady_clock::now();
  const auto got = brimo::tandem::refresh_tokens(client, "x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), NetError::Unavailable);
  // The request's 8 s (with a margin for a busy machine on the late side).
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ServiceClient, ConnectionThatNeverHandshakesIsBounded) {
  tandem_test::SilentPort silent;
  SigninClient client({.origin = "https://127.0.0.1:" + std::to_string(silent.port()),
                       .ca_file = tandem_test::test_pki().ca_file.string()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::Unavailable);
  // The connect time-out of 4 s covers the TLS handshake.
  const auto took = std::chrono::steady_clock::now() - start;
  // The upper bound matters as much as the lower: below 6 s, this time-out cannot be mistaken for
  // the request's 8 s, which gives the same error.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(6));
}

// Unlike in the hang above, a 200 and its headers have arrived, so the same lack of data is
// BadReply and not Unavailable.
TEST(ServiceClient, BodyThatStopsArrivingIsBadReply) {
  TestService service;
  Answer stall = reply(200, R"({"token":"a",)");
  stall.mode = Answer::Mode::StallBody;
  service.answer("/api/auth/refresh", stall);
  auto client = client_for(service);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::BadReply);
  // The body's own 8 s, from the end of the headers.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ServiceClient, RefusedConnectionIsUnavailable) {
  std::string origin;
  {
    // The service is destroyed at the end of this block, which closes its port; only the copied
    // origin lives on, so nothing listens when the client connects.
    TestService gone;
    origin = gone.origin();
  }
  SigninClient client({.origin = origin, .ca_file = tandem_test::test_pki().ca_file.string()});
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::Unavailable);
}

TEST(ServiceClient, ProxyComesFromTheEnvironment) {
  // A proxy that reads the first request line and hangs up.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname below writes it back to addr
  // for the proxy URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Both spellings of the variable get this address and NO_PROXY is cleared, so the machine's own
  // settings do not decide the route.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  // Runs on its own thread because accept blocks until the client connects, while refresh_tokens
  // blocks until the proxy hangs up.
  auto seen = std::async(std::launch::async, [fd] {
    const int conn = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(conn);
    return got.substr(0, got.find("\r\n"));
  });
  // Names under .invalid never resolve, so the client gets this far only by handing the host name
  // to the proxy.
  SigninClient client({.origin = "https://service.invalid:8443", .ca_file = {}});
  EXPECT_EQ(brimo::tandem::refresh_tokens(client, "x").error(), NetError::Unavailable);
  // get() waits for the thread, so it must come before the listening socket is closed. CONNECT
  // shows that the client asks for a tunnel, so the proxy sees host and port but not the path.
  EXPECT_EQ(seen.get(), "CONNECT service.invalid:8443 HTTP/1.1");
  ::close(fd);
}

}  // namespace
