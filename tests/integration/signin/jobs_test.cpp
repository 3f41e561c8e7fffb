// The jobs behind brimo_signin_mint and brimo_signin_share against the
// loopback service and the real credential store.
#include "brimo/tandem/signin_dir.h"
#include "keyring_ctl.h"
#include "signin_fixture.h"

namespace {

using brimo::tandem::SigninError;
using signin_test::json_answer;
using ::testing::ElementsAre;

// Runs the mint, adopt and forget jobs against a loopback service and compares three things: the
// result, the single line on standard error and what is left in the credential store. Mint trades
// an access token for a ticket and the ticket for a session, whose refresh token becomes the
// shared record; adopt begins at the ticket, and forget removes the record and logs out. The
// helpers prepare the service's replies, so a test sets these first and then runs a job. Several
// tests also look for leftover lock or marker files in the sign-in directory.
class Jobs : public signin_test::SigninIntegration {
 protected:
  std::string err;

  // Runs one job and keeps what it wrote to standard error. `err` is overwritten by the next run,
  // so a test must compare it before starting another job. Each captured line is also searched for
  // the known secrets.
  template <class F>
  brimo::signin::JobResult run(F job) {
    testing::internal::CaptureStderr();
    auto result = job();
    err = testing::internal::GetCapturedStderr();
    signin_test::expect_no_secrets(err);
    return result;
  }
  brimo::signin::JobResult mint(const std::string& access) {
    return run([&] { return brimo::signin::mint_job(dir, access); });
  }
  brimo::signin::JobResult adopt(const std::string& ticket) {
    return run([&] { return brimo::signin::adopt_job(dir, ticket); });
  }
  void ticket_ok() {
    service.answer("/api/sso/ticket",
                   json_answer(200, R"({"ticket":")" + signin_test::kTicket + R"("})"));
  }
  // The reply carries the user id and both tokens; the id and the refresh token are what the
  // record is later compared with.
  void session_ok(const std::string& refresh = signin_test::kSessionRefresh) {
    service.answer("/api/sso/client-session",
                   json_answer(200, R"({"user":{"id":"user-42","name":"A"},"token":")" +
                                        signin_test::kSessionAccess + R"(","refreshToken":")" +
                                        refresh + R"("})"));
  }
};

TEST_F(Jobs, MintWritesTheRecordFromTheSession) {
  ticket_ok();
  session_ok();
  // The access token goes out as the page gave it, spaces included.
  const std::string padded = "  " + signin_test::kAccess;
  EXPECT_EQ(mint(padded), brimo::signin::JobResult(true));
  EXPECT_EQ(err, "[brimo-signin] mint: shared record written\n");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/sso/ticket");
  // The two leading spaces survive, so the header has three spaces after "Bearer".
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + padded);
  EXPECT_EQ(requests[0].body, R"({"panel":"ruvo-desktop"})");
  EXPECT_EQ(requests[1].path, "/api/sso/client-session");
  EXPECT_EQ(requests[1].body, R"({"ticket":")" + signin_test::kTicket + R"("})");
  // The second request is authorised by the ticket in its body alone; the access token must not be
  // sent again.
  EXPECT_FALSE(requests[1].has("Authorization"));

  const auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "user-42");
  EXPECT_EQ(record->refresh_token, signin_test::kSessionRefresh);
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST_F(Jobs, AdoptTurnsTheTicketIntoTheRecord) {
  session_ok();
  EXPECT_EQ(adopt(signin_test::kTicket), brimo::signin::JobResult(true));
  EXPECT_EQ(err, "[brimo-signin] adopt: shared record written\n");
  // Adopt already holds a ticket, so the ticket endpoint must not be asked for another.
  EXPECT_THAT(paths(), ElementsAre("/api/sso/client-session"));
  const auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->refresh_token, signin_test::kSessionRefresh);
}

TEST_F(Jobs, RefusedClientSessionLeavesTheRecord) {
  // An earlier record is in place so that the test can show a refused job neither deletes nor
  // replaces it.
  store("user-1", signin_test::kStoredRefresh);
  for (const int status : {401, 403}) {
    service.answer("/api/sso/client-session", json_answer(status, "{}"));
    EXPECT_EQ(adopt(signin_test::kTicket),
              brimo::signin::JobResult(std::unexpected(SigninError::refused())));
    EXPECT_EQ(err, "[brimo-signin] adopt: refused\n");
    // The ticket has to be granted here, or mint would be refused one step earlier and never reach
    // the client session.
    ticket_ok();
    EXPECT_EQ(mint(signin_test::kAccess),
              brimo::signin::JobResult(std::unexpected(SigninError::refused())));
    EXPECT_EQ(err, "[brimo-signin] mint: refused\n");
    const auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->refresh_token, signin_test::kStoredRefresh);
  }
}

TEST_F(Jobs, FailuresMapToTheirCodes) {
  // The code depends on the step that fails. A 401 is "refused" and a 500 "unavailable"; a ticket
  // of 15 characters, a body that is not JSON or an empty user id is "bad-reply". A user id such
  // as "a.b" or a refresh token with spaces arrives in a well-formed reply but cannot form a valid
  // record, which gives "no-vault".
  const struct {
    const char* what;
    signin_test::Answer ticket, session;
    const char* code;
  } cases[] = {
      {"ticket refused", json_answer(401, ""), json_answer(200, "{}"), "refused"},
      {"ticket server error", json_answer(500, ""), json_answer(200, "{}"), "unavailable"},
      {"ticket too short", json_answer(200, R"({"ticket":"0123456789abcde"})"),
       json_answer(200, "{}"), "bad-reply"},
      {"session not JSON", json_answer(200, R"({"ticket":")" + signin_test::kTicket + R"("})"),
       json_answer(200, "<html>"), "bad-reply"},
      {"session without user id",
       json_answer(200, R"({"ticket":")" + signin_test::kTicket + R"("})"),
       json_answer(200, R"({"user":{"id":""},"token":"t","refreshToken":"r"})"), "bad-reply"},
      {"session refresh token not valid",
       json_answer(200, R"({"ticket":")" + signin_test::kTicket + R"("})"),
       json_answer(200, R"({"user":{"id":"u"},"token":"t","refreshToken":"has space in it ok"})"),
       "no-vault"},
      {"session user id not valid",
       json_answer(200, R"({"ticket":")" + signin_test::kTicket + R"("})"),
       json_answer(200, R"({"user":{"id":"a.b"},"token":"t","refreshToken":")" +
                            signin_test::kSessionRefresh + R"("})"),
       "no-vault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.answer("/api/sso/ticket", c.ticket);
    service.answer("/api/sso/client-session", c.session);
    const auto result = mint(signin_test::kAccess);
    // Stops the test when a job succeeds, because error() may only be read from a result without a
    // value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(err, std::string("[brimo-signin] mint: ") + c.code + "\n");
    // SetUp emptied the store and no case may write to it, so a record found here comes from a
    // failed mint.
    EXPECT_FALSE(stored());
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
  }
}

TEST_F(Jobs, BlankArgumentsTakeNoLockAndSendNothing) {
  EXPECT_EQ(mint(" \t "), brimo::signin::JobResult(std::unexpected(SigninError::other("bad-token"))));
  EXPECT_EQ(err, "[brimo-signin] mint: bad-token\n");
  EXPECT_EQ(adopt(""), brimo::signin::JobResult(std::unexpected(SigninError::other("bad-ticket"))));
  EXPECT_EQ(err, "[brimo-signin] adopt: bad-ticket\n");
  // Even the directory is missing, which shows that the argument is checked before any preparation
  // for the lock.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Jobs, ForgetSignsOutAtTheService) {
  store("user-1", signin_test::kStoredRefresh);
  EXPECT_EQ(run([&] { return brimo::signin::forget_job(dir); }), brimo::signin::JobResult(true));
  EXPECT_EQ(err, "[brimo-signin] forget: record removed\n");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/auth/logout");
  // The token in the logout request is the one from the record, so it has to be read before the
  // record is removed.
  EXPECT_EQ(requests[0].body,
            R"({"everywhere":true,"refreshToken":")" + signin_test::kStoredRefresh + R"("})");
  EXPECT_FALSE(stored());
  // The sign-out also leaves its time in the directory.
  EXPECT_GT(brimo::tandem::read_signed_out_at(dir), 0);
}

TEST_F(Jobs, ALockedKeyringIsNoVault) {
  store("user-1", signin_test::kStoredRefresh);
  // Both replies are good, so the locked keyring is the only thing that can make the mint below
  // fail.
  ticket_ok();
  session_ok();
  tandem_test::keyring("lock");
  EXPECT_EQ(run([&] { return brimo::signin::forget_job(dir); }),
            brimo::signin::JobResult(std::unexpected(SigninError::no_vault())));
  EXPECT_EQ(err, "[brimo-signin] forget: no-vault\n");
  EXPECT_TRUE(service.requests().empty()) << "no logout";
  // The record could not be removed, so no sign-out time may be left to announce a sign-out that
  // did not happen.
  EXPECT_FALSE(std::filesystem::exists(dir / "signed-out-at"));

  EXPECT_EQ(mint(signin_test::kAccess), brimo::signin::JobResult(std::unexpected(SigninError::no_vault())));
  EXPECT_EQ(err, "[brimo-signin] mint: no-vault\n");

  // Restarting the keyring makes the store readable again for the check below.
  tandem_test::keyring("stop");
  tandem_test::keyring("start");
  // The empty default turns a missing record into a failed comparison instead of an access to
  // nothing.
  EXPECT_EQ(stored().value_or(brimo::tandem::SharedRecord{}).refresh_token, signin_test::kStoredRefresh);
}

}  // namespace
