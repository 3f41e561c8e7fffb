// The sign-in switches in a process of their own (switch_probe), on the real
// credential store and the loopback service.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// The probe with its standard output and standard error each a pipe that
// nobody reads (the reading ends are closed); its wait status. With
// `no_bus` it runs without a session bus, so nothing in it touches D-Bus
// (whose library ignores SIGPIPE for the whole process once it is used).
int run_unread(const std::vector<std::string>& args, bool no_bus) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  ::close(out[0]);
  ::close(err[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);  // as a program started from a shell has it
    if (no_bus) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(SIGNIN_PROBE_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SIGNIN_PROBE_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// A line that cannot be written is dropped: the switch still does its work
// and ends with its status, not with SIGPIPE.
TEST_F(Switches, AStreamNobodyReadsDropsTheLine) {
  const auto expect_exit = [](int status, int code, const std::string& what) {
    EXPECT_TRUE(WIFEXITED(status)) << what << ": "
                                   << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                           : "status " + std::to_string(status));
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), code) << what;
    }
  };
  store("user-1", signin_test::kStoredRefresh);
  expect_exit(run_unread({"--brimo-signin-state"}, /*no_bus=*/true), 0, "state, no store (stdout)");
  expect_exit(run_unread({"--brimo-signout"}, /*no_bus=*/true), 2, "sign-out, no store (stderr)");
  expect_exit(run_unread({"--brimo-signin-state"}, false), 0, "state (stdout)");
  expect_exit(run_unread({"--brimo-signout"}, false), 0, "sign-out (stdout)");
  EXPECT_FALSE(stored()) << "the sign-out was done";
  EXPECT_GT(brimo::tandem::read_signed_out_at(dir), 0);
  hold_lock();
  expect_exit(run_unread({"--brimo-signout"}, false), 2, "busy sign-out (stderr)");
}

}  // namespace
