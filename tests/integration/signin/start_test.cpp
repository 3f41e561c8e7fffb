// The start-up hand-off against the loopback service and the real
// credential store: which address the main window gets, what happens to the
// shared record, and the one diagnostic line.
#include <chrono>

#include "brimo/tandem/signin_dir.h"
#include "keyring_ctl.h"
#include "signin_fixture.h"

namespace {

using brimo::signin::LAST_SIGNOUT_SEEN;
using signin_test::json_answer;
using ::testing::ElementsAre;

// Checks the address the main window opens at start-up: this one unchanged when no shared session
// can be used, or a hand-off address at the service carrying a one-time ticket. For a hand-off the
// stored refresh token is exchanged, the rotated one stored, and a ticket requested with the new
// access token. Each test runs once per Road and expects identical results from both. The tests
// prepare the record and replies, call `start`, then compare the address, the diagnostic line, the
// requests and the record.
const std::string kPanelStart = "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13";

// The hand-off made at once (shared_signin_start), or begun on a thread of
// its own and finished on the caller's (StartHandOff): the same steps,
// requests, line and address either way.
enum class Road { AtOnce, OnAThreadOfItsOwn };
// GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter in
// its messages.
void PrintTo(Road road, std::ostream* os) { *os << (road == Road::AtOnce ? "at once" : "on a thread of its own"); }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one from SigninIntegration.
class Start : public signin_test::SigninIntegration, public ::testing::WithParamInterface<Road> {
 protected:
  std::string err;

  std::string start(const std::string& panel_start = kPanelStart) {
    testing::internal::CaptureStderr();
    std::string address;
    if (GetParam() == Road::OnAThreadOfItsOwn) {
      brimo::signin::StartHandOff hand_off(panel_start);
      address = hand_off.finish();
    } else {
      address = brimo::signin::shared_signin_start(panel_start);
    }
    // Taken only after finish() has returned, so that the line of a hand-off begun on another
    // thread is captured too.
    err = testing::internal::GetCapturedStderr();
    signin_test::expect_no_secrets(err);
    // A hand-off address has to contain the ticket, so only the part before "ticket=" is searched
    // for secrets. Without that text find gives npos and the whole address is searched.
    signin_test::expect_no_secrets(address.substr(0, address.find("ticket=")));
    return address;
  }
  void refresh_ok(const std::string& rotated = signin_test::kRotatedRefresh) {
    service.answer("/api/auth/refresh",
                   json_answer(200, R"({"token":")" + signin_test::kAccess +
                                        R"(","refreshToken":")" + rotated + R"("})"));
  }
  void ticket_ok() {
    service.answer("/api/sso/ticket",
                   json_answer(200, R"({"ticket":")" + signin_test::kTicket + R"("})"));
  }
};

TEST_P(Start, NoRecordSendsNoRequest) {
  std::filesystem::create_directories(dir);
  tandem_test::write_file(dir / "signed-out-at", "1234567\n");
  EXPECT_EQ(start(), kPanelStart);
  EXPECT_EQ(err, "[brimo-signin] start: own sign-in (no-record)\n");
  EXPECT_TRUE(service.requests().empty());
  // SetUp reset this value to 0, so the number comes from the marker file, which is read even when
  // there is no record.
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 1234567);
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST_P(Start, HandsOffWithTheRotatedRecordStored) {
  store("user-1", signin_test::kStoredRefresh);
  refresh_ok();
  ticket_ok();
  const std::string address = start("https://app.brimo.example/app/other?lang=fa#top");
  // `next` keeps the path, query and fragment but not the host, and is percent-encoded so that its
  // own "?", "=" and "#" do not end the parameter early: "?lang=fa#top" becomes
  // "%3Flang%3Dfa%23top".
  EXPECT_EQ(address, service.origin() + "/api/sso/session?ticket=" + signin_test::kTicket +
                         "&next=%2Fapp%2Fother%3Flang%3Dfa%23top");
  EXPECT_EQ(err, "[brimo-signin] start: shared session \xe2\x86\x92 ticket hand-off\n");
  // The length is in bytes: the arrow takes three in UTF-8, so the 39 characters after the prefix
  // make 41, and the newline adds one.
  EXPECT_EQ(err.size(), std::string("[brimo-signin] ").size() + 41 + 1);

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/auth/refresh");
  EXPECT_EQ(requests[0].body, R"({"refreshToken":")" + signin_test::kStoredRefresh + R"("})");
  EXPECT_EQ(requests[1].path, "/api/sso/ticket");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + signin_test::kAccess);
  // Rules out a port that was never recorded, since two zeros would pass the comparison below.
  EXPECT_NE(requests[0].client_port, 0);
  EXPECT_EQ(requests[1].client_port, requests[0].client_port) << "both requests on one connection";

  const auto record = stored();
  ASSERT_TRUE(record);
  // The refresh reply names no user, so the id must be carried over from the old record.
  EXPECT_EQ(record->user_id, "user-1");
  EXPECT_EQ(record->refresh_token, signin_test::kRotatedRefresh);
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST_P(Start, PanelStartWithoutPathHandsOffToTheRoot) {
  store("user-1", signin_test::kStoredRefresh);
  refresh_ok();
  ticket_ok();
  const std::string address = start("https://app.brimo.example");
  // An address without a path stands for the root, so `next` is an encoded "/" and not empty.
  EXPECT_TRUE(address.ends_with("&next=%2F")) << address;
}

TEST_P(Start, RefusedAnswersDeleteTheRecord) {
  // The refresh refused, or the ticket refused after the rotation was stored.
  for (const bool at_ticket : {false, true}) {
    for (const int status : {401, 403}) {
      SCOPED_TRACE(std::string(at_ticket ? "ticket " : "refresh ") + std::to_string(status));
      // Each of the four rounds ends with the record deleted, so it has to be stored again for the
      // next one.
      store("user-1", signin_test::kStoredRefresh);
      if (at_ticket) {
        refresh_ok();
        service.answer("/api/sso/ticket", json_answer(status, R"({"error":"no"})"));
      } else {
        service.answer("/api/auth/refresh", json_answer(status, "{}"));
      }
      EXPECT_EQ(start(), kPanelStart);
      EXPECT_EQ(err, "[brimo-signin] start: own sign-in (refused)\n");
      EXPECT_FALSE(stored());
    }
  }
  // The next start finds nothing.
  EXPECT_EQ(start(), kPanelStart);
  EXPECT_EQ(err, "[brimo-signin] start: own sign-in (no-record)\n");
}

TEST_P(Start, TicketEndpointDownKeepsTheRotatedRecord) {
  store("user-1", signin_test::kStoredRefresh);
  refresh_ok();
  service.answer("/api/sso/ticket", json_answer(503, "down"));
  EXPECT_EQ(start(), kPanelStart);
  EXPECT_EQ(err, "[brimo-signin] start: own sign-in (offline)\n");
  auto record = stored();
  ASSERT_TRUE(record);
  // The rotated token was stored before the ticket was requested, so a failure at the ticket step
  // does not lose it.
  EXPECT_EQ(record->refresh_token, signin_test::kRotatedRefresh);

  // The next start refreshes with the rotated token.
  refresh_ok("rotated-again-token-0004");
  ticket_ok();
  const std::string address = start();
  EXPECT_TRUE(address.starts_with(service.origin() + "/api/sso/session?ticket=")) << address;
  const auto requests = service.requests();
  // Guards the index below: with fewer than two requests the unsigned subtraction would wrap
  // around.
  ASSERT_GE(requests.size(), 2u);
  // The list still holds the requests of the first start. The last entry is the new ticket
  // request, so the refresh is the one before it.
  EXPECT_EQ(requests[requests.size() - 2].body,
            R"({"refreshToken":")" + signin_test::kRotatedRefresh + R"("})");
}

TEST_P(Start, UnusableRefreshRepliesLeaveTheRecord) {
  const struct {
    signin_test::Answer answer;
    const char* reason;
  } cases[] = {
      {json_answer(500, "{}"), "offline"},
      {json_answer(200, "not json"), "offline"},
      {json_answer(200, R"({"token":"a"})"), "offline"},
      {json_answer(200, R"({"token":"a","refreshToken":7})"), "offline"},
      // A rotated token that does not validate (too short) is not stored.
      {json_answer(200, R"({"token":"a","refreshToken":"short"})"), "no-vault"},
  };
  // Stored once for all cases: none may change the record, so each round also checks that the one
  // before left it alone.
  store("user-1", signin_test::kStoredRefresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    service.answer("/api/auth/refresh", c.answer);
    EXPECT_EQ(start(), kPanelStart);
    EXPECT_EQ(err, std::string("[brimo-signin] start: own sign-in (") + c.reason + ")\n");
    const auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->refresh_token, signin_test::kStoredRefresh);
  }
  // A refresh reply that cannot be used must end the attempt, so no ticket request may appear.
  EXPECT_THAT(paths(), ::testing::Each(std::string("/api/auth/refresh")));
}

TEST_P(Start, AHeldLockGivesUpAsBusy) {
  store("user-1", signin_test::kStoredRefresh);
  hold_lock();
  tandem_test::write_file(dir / "signed-out-at", "424242\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(start(), kPanelStart);
  // The start keeps trying for the lock before it gives up; an immediate "busy" would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  EXPECT_EQ(err, "[brimo-signin] start: own sign-in (busy)\n");
  // The sign-out marker is taken in although the lock was not obtained.
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 424242);
  EXPECT_TRUE(service.requests().empty());
  // The lock belongs to another shell, so the start that gave up must not remove it.
  EXPECT_TRUE(std::filesystem::exists(dir / "device.lock"));
  EXPECT_TRUE(stored());
}

TEST_P(Start, UnreadableStoreIsNoVault) {
  tandem_test::MemoryStore broken;
  broken.fail_read = true;
  // The client settings repeat those of SetUp, so the failing store is the only difference.
  brimo::signin::set_context_overrides(
      {.client = {.origin = service.origin(), .ca_file = ca_file()}, .store = &broken});
  EXPECT_EQ(start(), kPanelStart);
  EXPECT_EQ(err, "[brimo-signin] start: own sign-in (no-vault)\n");
  EXPECT_TRUE(service.requests().empty());
}

TEST_P(Start, ALockedKeyringIsNoVault) {
  store("user-1", signin_test::kStoredRefresh);
  tandem_test::keyring("lock");
  EXPECT_EQ(start(), kPanelStart);
  // A locked keyring must not read as "no-record": the record still exists, as the last check
  // shows after the restart.
  EXPECT_EQ(err, "[brimo-signin] start: own sign-in (no-vault)\n");
  EXPECT_TRUE(service.requests().empty());
  tandem_test::keyring("stop");
  tandem_test::keyring("start");
  EXPECT_EQ(stored().value_or(brimo::tandem::SharedRecord{}).refresh_token, signin_test::kStoredRefresh);
}

INSTANTIATE_TEST_SUITE_P(Signin, Start, ::testing::Values(Road::AtOnce, Road::OnAThreadOfItsOwn),
                         [](const auto& info) {
                           // Test names allow no spaces, so the wording of PrintTo cannot be used
                           // here.
                           return std::string(info.param == Road::AtOnce ? "AtOnce" : "OnAThreadOfItsOwn");
                         });

}  // namespace
