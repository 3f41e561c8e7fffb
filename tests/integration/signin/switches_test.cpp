// The sign-in switches in a process of their own (switch_probe), on the real
// credential store and the loopback service.
#include "brimo/os/process.h"
#include "brimo/tandem/signin_dir.h"
#include "keyring_ctl.h"
#include "signin_fixture.h"

namespace {

using signin_test::json_answer;
using ::testing::ElementsAre;

class Switches : public signin_test::SigninIntegration {
 protected:
  tandem_test::ScopedEnv origin_env{"SIGNIN_PROBE_ORIGIN", service.origin()};
  tandem_test::ScopedEnv ca_env{"SIGNIN_PROBE_CA", ca_file()};

  brimo::os::Finished probe(std::vector<std::string> args) {
    auto done = brimo::os::run({.program = SIGNIN_PROBE_PATH,
                                .args = std::move(args),
                                .in = brimo::os::Stdio::Null,
                                .out = brimo::os::Stdio::Capture,
                                .err = brimo::os::Stdio::Capture});
    EXPECT_TRUE(done.has_value()) << done.error();
    if (!done) return {};
    EXPECT_TRUE(done->exited);
    signin_test::expect_no_secrets(done->out);
    signin_test::expect_no_secrets(done->err);
    return *done;
  }
};

TEST_F(Switches, StateWinsWhenBothAreGiven) {
  store("user-1", signin_test::kStoredRefresh);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--brimo-signout", "--brimo-signin-state"},
           {"--brimo-signin-state", "--brimo-signout"},
           {"https://app.brimo.example/app", "--brimo-signin-state", "--brimo-signin-state"}}) {
    const auto done = probe(args);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "shared sign-in: signed in\n");
    EXPECT_EQ(done.err, "");
  }
  EXPECT_TRUE(stored());  // nothing deleted
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir));  // no lock, no marker

  ASSERT_TRUE(brimo::tandem::delete_record(ids));
  EXPECT_EQ(probe({"--brimo-signin-state"}).out, "shared sign-in: signed out\n");
  ASSERT_TRUE(brimo::tandem::store_record(ids, R"({"v":2,"user_id":"u","refresh_token":"x"})"));
  EXPECT_EQ(probe({"--brimo-signin-state"}).out, "shared sign-in: signed out\n");
}

TEST_F(Switches, SignoutWithoutARecord) {
  const auto done = probe({"--brimo-signout"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "shared sign-in: signed out (no record)\n");
  EXPECT_EQ(done.err, "");
  EXPECT_TRUE(service.requests().empty());  // no logout without a token
  EXPECT_GT(brimo::tandem::read_signed_out_at(dir), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST_F(Switches, SignoutRemovesTheRecordAndLogsOut) {
  store("user-1", signin_test::kStoredRefresh);
  const std::int64_t before = brimo::tandem::now_ms();
  tandem_test::ScopedEnv off("BRIMO_SHARED_SIGNIN", "0");  // the switches ignore it
  const auto done = probe({"--brimo-signout"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(done.err, "");
  EXPECT_THAT(paths(), ElementsAre("/api/auth/logout"));
  EXPECT_FALSE(stored());
  EXPECT_GE(brimo::tandem::read_signed_out_at(dir), before);
}

TEST_F(Switches, SignoutFailsBusyOnStandardError) {
  store("user-1", signin_test::kStoredRefresh);
  hold_lock();
  const auto done = probe({"--brimo-signout"});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "shared sign-in: sign-out failed (busy)\n");
  EXPECT_TRUE(stored());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "signed-out-at"));
}

TEST_F(Switches, OnlyWholeElementsAreSwitches) {
  store("user-1", signin_test::kStoredRefresh);
  for (const char* arg : {"--BRIMO-SIGNOUT", "--brimo-signout=1", "--brimo-signin-state=1",
                          "--Brimo-Signin-State", "--brimo-sign", "-brimo-signout",
                          "--brimo-signout ", "x--brimo-signout"}) {
    const auto done = probe({arg});
    EXPECT_EQ(done.status, 3) << arg;
    EXPECT_EQ(done.out, "no switch\n") << arg;
    EXPECT_EQ(done.err, "") << arg;
  }
  EXPECT_TRUE(stored());
  EXPECT_TRUE(service.requests().empty());
}

// A locked keyring holds the record all the same: the sign-out fails and
// leaves everything as it was, and the state reads as signed out.
TEST_F(Switches, SignoutOfALockedKeyringFailsAsNoVault) {
  store("user-1", signin_test::kStoredRefresh);
  tandem_test::keyring("lock");
  const auto done = probe({"--brimo-signout"});
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "shared sign-in: sign-out failed (no-vault)\n");
  EXPECT_TRUE(service.requests().empty()) << "no logout";
  EXPECT_FALSE(std::filesystem::exists(dir / "signed-out-at")) << "no marker: no shell signs out";
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));

  const auto state = probe({"--brimo-signin-state"});
  EXPECT_EQ(state.status, 0);
  EXPECT_EQ(state.out, "shared sign-in: signed out\n");

  tandem_test::keyring("stop");
  tandem_test::keyring("start");
  EXPECT_TRUE(stored());
}

}  // namespace
