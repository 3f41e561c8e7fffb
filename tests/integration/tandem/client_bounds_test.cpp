// The sign-in client against a scripted loopback TLS server: the body's 8 s
// after the request's 8 s, resets, redirect loops, answers far larger than
// any reply of the service, and the bytes of the bearer header.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "brimo/tandem/net.h"
#include "fault_server.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using brimo::tandem::NetError;
using brimo::tandem::SigninClient;
using tandem_test::FaultServer;
using tandem_test::head;
using tandem_test::Step;

const std::string kTokens = R"({"token":"a","refreshToken":"r"})";
const std::string kTicket = R"({"ticket":"0123456789abcdef"})";

SigninClient client_for(const std::string& origin) {
  return SigninClient({.origin = origin, .ca_file = tandem_test::test_pki().ca_file.string()});
}

struct Outcome {
  std::optional<NetError> error;  // none: success
  std::chrono::milliseconds took{};
};

Outcome refresh_at(const std::string& origin) {
  auto client = client_for(origin);
  const auto start = std::chrono::steady_clock::now();
  const auto got = brimo::tandem::refresh_tokens(client, "refresh-token-1");
  Outcome o;
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!got) o.error = got.error();
  return o;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The body's time-out is its own, after the request's (the request's alone,
// a handshake that never comes and a body that stops are in client_test):
// headers at `headers_at`, then the body in `pieces` parts a second apart.
struct Trickled {
  const char* name;
  std::chrono::seconds headers_at;
  std::size_t pieces;
  std::optional<NetError> error;
  std::chrono::seconds at_least, below;  // when the outcome comes
};

void PrintTo(const Trickled& c, std::ostream* os) { *os << c.name; }

class TrickledBody : public ::testing::TestWithParam<Trickled> {};

TEST_P(TrickledBody, HasEightSecondsAfterTheHeaders) {
  const Trickled& c = GetParam();
  FaultServer server(concat({Step::pause_for(c.headers_at), Step::send(head(200, kTokens.size()))},
                            tandem_test::trickle(kTokens, c.pieces, 1s)));
  const Outcome o = refresh_at(server.origin());
  EXPECT_EQ(o.error, c.error);
  EXPECT_GE(o.took, c.at_least);
  EXPECT_LT(o.took, c.below);
}

INSTANTIATE_TEST_SUITE_P(
    ClientBounds, TrickledBody,
    ::testing::Values(
        // headers at 6 s, the last byte at 9 s: within both bounds
        Trickled{"HeadersAt6BodyDoneAt9", 6s, 4, std::nullopt, 9s, 11s},
        // headers at 1 s, the body still coming at 9 s
        Trickled{"HeadersAt1BodyStillComingAt9", 1s, 16, NetError::BadReply, 9s, 11s}),
    [](const auto& info) { return std::string(info.param.name); });

// The process's peak resident memory, reset first (clear_refs 5).
struct PeakMemory {
  PeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
  static long kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
  }
  long growth_kib() const { return kib("VmHWM:") - base_; }
  long base_ = kib("VmRSS:");
};

TEST(ClientFaults, ResetsRedirectLoopsAndHugeAnswers) {
  constexpr std::size_t k100MiB = 100u << 20;
  const struct {
    const char* name;
    std::vector<Step> script;
    std::optional<NetError> error;
  } cases[] = {
      {"reset before any answer", {Step::reset()}, NetError::Unavailable},
      {"reset inside the status line", {Step::send("HTTP/1.1 20"), Step::reset()}, NetError::Unavailable},
      {"reset inside the headers", {Step::send("HTTP/1.1 200 OK\r\nContent-"), Step::reset()},
       NetError::Unavailable},
      // (the pause lets the client read the head first: a reset drops what is
      // still unread)
      {"reset inside the body",
       {Step::send(head(200, kTokens.size()) + "{\"tok"), Step::pause_for(300ms), Step::reset()},
       NetError::BadReply},
      {"closed inside the body", {Step::send(head(200, kTokens.size()) + "{\"tok"), Step::close()},
       NetError::BadReply},
      {"closed after a body without a length", {Step::send(head(200, std::nullopt) + kTokens), Step::close()},
       std::nullopt},
      {"a redirect to itself, again and again", {Step::send(head(302, 0, "Location: /api/auth/refresh\r\n"))},
       NetError::Unavailable},
      {"a 100 MiB answer", {Step::send(head(200, k100MiB)), Step::stream(k100MiB)}, NetError::BadReply},
      {"a 100 MiB answer without a length", {Step::send(head(200, std::nullopt)), Step::stream(k100MiB)},
       NetError::BadReply},
      {"a 100 MiB error page", {Step::send(head(500, k100MiB)), Step::stream(k100MiB)}, NetError::Unavailable},
      {"a 100 MiB refusal", {Step::send(head(401, k100MiB)), Step::stream(k100MiB)}, NetError::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.script);
    const PeakMemory memory;
    const Outcome o = refresh_at(server.origin());
    EXPECT_EQ(o.error, c.error);
    EXPECT_LT(o.took, 4s) << "nothing here waits for a time-out";
    EXPECT_LT(memory.growth_kib(), 16 * 1024) << "peak memory grew by " << memory.growth_kib() << " KiB";
  }
  // The redirect loop ends after a bounded number of requests.
  FaultServer loop({Step::send(head(302, 0, "Location: /api/auth/refresh\r\n"))});
  EXPECT_EQ(refresh_at(loop.origin()).error, NetError::Unavailable);
  EXPECT_EQ(loop.requests().size(), 11u);
}

// The ticket request carries "Bearer " and the access token, also an empty
// one; what goes out is read from the bytes the server received.
TEST(ClientRequests, TheBearerHeaderIsSentAsGivenEvenWhenEmpty) {
  for (const std::string token : {"acc-1", ""}) {
    FaultServer server({Step::send(head(200, kTicket.size()) + kTicket)});
    auto client = client_for(server.origin());
    EXPECT_TRUE(brimo::tandem::mint_ticket(client, token).has_value()) << "token \"" << token << "\"";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer " + token + "\r\n"), std::string::npos)
        << requests[0];
  }
  // The other requests carry none.
  FaultServer server({Step::send(head(200, kTokens.size()) + kTokens)});
  EXPECT_EQ(refresh_at(server.origin()).error, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].find("Authorization"), std::string::npos);
}

}  // namespace
