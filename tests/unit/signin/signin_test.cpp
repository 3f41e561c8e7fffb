// The shell's sign-in steps without a web view: the on/off switch, the
// commands' order of checks, the jobs' local failures and the
// signed-out-elsewhere check, on a window stand-in, an in-memory credential
// store and a temporary sign-in directory. No request leaves the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "brimo/settings.h"
#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/signin_dir.h"
#include "brimo/url/url.h"
#include "signin/core.h"
#include "test_support.h"

namespace {

using brimo::signin::JobResult;
using brimo::signin::LAST_SIGNOUT_SEEN;
using brimo::signin::PageWindow;
using brimo::signin::Reply;
using brimo::tandem::SharedRecord;
using tandem_test::MemoryStore;
using tandem_test::ScopedEnv;
using tandem_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace signin = brimo::signin;

// A window that records what the sign-in does to it.
class FakeWindow final : public PageWindow {
 public:
  bool own = true;
  std::atomic<bool> alive{true};
  mutable std::atomic<int> clears{0};
  mutable std::vector<std::string> navigations;

  bool is_own_page() const override { return own; }
  bool clear_browsing_data() const override {
    ++clears;
    return alive;
  }
  bool navigate(const brimo::url::Url& to) const override {
    if (!alive) return false;
    navigations.push_back(to.href());
    return true;
  }
  bool address_readable() const override { return alive; }
};

// Runs each job on a thread of its own, as the blocking pool does, which
// also delivers the result; counts the jobs. With `deliver` false a job is
// dropped unrun.
struct Runner {
  std::atomic<int> jobs{0};
  bool deliver = true;

  signin::JobStarter fn() {
    return [this](std::function<JobResult()> job, signin::JobDone done) {
      ++jobs;
      if (!deliver) {
        done(std::nullopt);
        return;
      }
      std::thread([&job, &done] {
        std::optional<JobResult> result;
        try {
          result = job();
        } catch (...) {
        }
        done(std::move(result));
      }).join();
    };
  }
};

// The reply a command gave (the runner above has delivered it before the
// command returns).
Reply replied(const std::function<void(signin::ReplySink)>& command) {
  std::optional<Reply> got;
  command([&got](Reply r) {
    EXPECT_FALSE(got.has_value()) << "a second reply";
    got = std::move(r);
  });
  EXPECT_TRUE(got.has_value()) << "no reply";
  return got.value_or(Reply(std::unexpected("(no reply)")));
}

std::string error_of(const Reply& r) { return r ? std::string("(success)") : r.error(); }

// A sign-in directory of its own, the in-memory store and a service origin
// where nothing listens (a request there fails at once).
class SigninTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "signin";
  ScopedEnv dir_env{"BRIMO_SIGNIN_DIR", dir.string()};
  ScopedEnv on{"BRIMO_SHARED_SIGNIN", std::nullopt};
  MemoryStore store;
  FakeWindow window;
  Runner runner;

  void SetUp() override {
    LAST_SIGNOUT_SEEN.exchange(0);
    signin::set_context_overrides({.client = {.origin = "https://127.0.0.1:1", .ca_file = ""},
                                   .store = &store});
  }
  void TearDown() override { signin::set_context_overrides({}); }

  Reply mint(const std::string& access) {
    return replied([&](signin::ReplySink r) { signin::mint_command(window, access, runner.fn(), std::move(r)); });
  }
  Reply share(const std::string& ticket) {
    return replied([&](signin::ReplySink r) { signin::share_command(window, ticket, runner.fn(), std::move(r)); });
  }
  Reply forget() {
    return replied([&](signin::ReplySink r) { signin::forget_command(runner.fn(), std::move(r)); });
  }
  Reply forget_here() {
    return replied([&](signin::ReplySink r) { signin::forget_here_command(window, runner.fn(), std::move(r)); });
  }

  void store_record(const std::string& user, const std::string& token) {
    const auto ids = brimo::tandem::store_ids();
    store.items["shared." + ids.service] = SharedRecord::create(user, token)->to_json();
  }
  bool lock_file_exists() const { return std::filesystem::exists(dir / "device.lock"); }
};

TEST(SharedSigninEnabled, OffOnlyForATrimmedZero) {
  const struct {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {
      {std::nullopt, true},
      {"0", false},
      {" 0\n", false},
      {"\t0  ", false},
      {"\xe3\x80\x80" "0", false},  // U+3000 is white space too
      {"00", true},
      {"false", true},
      {"", true},
      {"1", true},
      {"0x", true},
      {"\xff" "0", true},  // not UTF-8
      {"0\xc3", true},     // a cut-off sequence
  };
  for (const auto& c : cases) {
    ScopedEnv env("BRIMO_SHARED_SIGNIN", c.value);
    EXPECT_EQ(signin::shared_signin_enabled(), c.enabled)
        << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST_F(SigninTest, ForeignPageGetsNoBeforeAnythingElse) {
  window.own = false;
  for (const bool off : {false, true}) {
    ScopedEnv env("BRIMO_SHARED_SIGNIN", off ? std::optional<std::string>("0") : std::nullopt);
    EXPECT_EQ(error_of(mint("token-token-token")), "no");
    EXPECT_EQ(error_of(share("ticket-ticket-ticket")), "no");
    EXPECT_EQ(error_of(forget_here()), "no");
    EXPECT_EQ(error_of(signin::state_command(window)), "no");
  }
  EXPECT_EQ(runner.jobs, 0);
  EXPECT_EQ(store.reads + store.writes + store.removes, 0);
  EXPECT_EQ(window.clears, 0);
  EXPECT_TRUE(window.navigations.empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(SigninTest, SwitchedOffTheCommandsTouchNothingShared) {
  ScopedEnv env("BRIMO_SHARED_SIGNIN", "0");
  store_record("u1", "refresh-token-0001");
  testing::internal::CaptureStderr();
  EXPECT_EQ(mint("token-token-token"), Reply(false));
  EXPECT_EQ(share("ticket-ticket-ticket"), Reply(false));
  EXPECT_EQ(forget(), Reply(false));
  EXPECT_EQ(signin::state_command(window), Reply(nlohmann::json{{"signed_in", false}}));
  // forget_here still clears this window and returns to the built-in panel.
  EXPECT_EQ(forget_here(), Reply(false));
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "[brimo-signin] forget: this app clears its cookies now\n");
  EXPECT_EQ(window.clears, 1);
  EXPECT_EQ(window.navigations, std::vector<std::string>{std::string(brimo::settings::kPanelUrl)});
  EXPECT_EQ(runner.jobs, 0);
  EXPECT_EQ(store.reads + store.writes + store.removes, 0);
  EXPECT_FALSE(std::filesystem::exists(dir));  // no lock file, no marker
}

TEST_F(SigninTest, AJobWithoutAResultRepliesWorker) {
  runner.deliver = false;
  EXPECT_EQ(error_of(mint("token-token-token")), "worker");
  EXPECT_EQ(error_of(share("ticket-ticket-ticket")), "worker");
  EXPECT_EQ(error_of(forget()), "worker");
  EXPECT_EQ(error_of(forget_here()), "worker");
  EXPECT_EQ(runner.jobs, 4);
  EXPECT_EQ(window.clears, 0);  // a failed forget_here leaves the page alone
  EXPECT_TRUE(window.navigations.empty());

  // A job that throws ends without a result as well.
  runner.deliver = true;
  const signin::JobStarter throwing = [&](std::function<JobResult()>, signin::JobDone done) {
    runner.fn()([]() -> JobResult { throw std::runtime_error("job failed"); }, std::move(done));
  };
  std::optional<brimo::signin::ForgetOutcome> outcome;
  signin::run_forget_job(throwing, [&](brimo::signin::ForgetOutcome o) { outcome = o; });
  EXPECT_EQ(outcome, brimo::signin::ForgetOutcome(std::unexpected("worker")));
}

TEST_F(SigninTest, BlankCredentialsAreRefusedWithoutTheLock) {
  const char* blanks[] = {"", "   ", "\t\r\n", "\xe3\x80\x80 \xc2\xa0"};
  for (const char* blank : blanks) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of(mint(blank)), "bad-token");
    EXPECT_EQ(error_of(share(blank)), "bad-ticket");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[brimo-signin] mint: bad-token\n[brimo-signin] adopt: bad-ticket\n");
    EXPECT_FALSE(lock_file_exists());
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(store.reads + store.writes + store.removes, 0);
}

TEST_F(SigninTest, ServiceUnreachableIsUnavailable) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(error_of(mint(" secret-access-token ")),
            "unavailable");
  EXPECT_EQ(error_of(share("secret-ticket-text")),
            "unavailable");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[brimo-signin] mint: unavailable\n[brimo-signin] adopt: unavailable\n");
  EXPECT_FALSE(lock_file_exists());  // released
  EXPECT_EQ(store.writes, 0);
}

TEST_F(SigninTest, AHeldLockMakesEveryWriterBusy) {
  std::filesystem::create_directories(dir);
  tandem_test::write_file(dir / "device.lock", "1\n");  // young: not abandoned
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(mint("token-token-token")), "busy");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  EXPECT_EQ(error_of(forget_here()), "busy");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[brimo-signin] mint: busy\n[brimo-signin] forget: busy\n");
  EXPECT_TRUE(lock_file_exists());  // someone else's, left alone
  EXPECT_EQ(window.clears, 0);
  EXPECT_TRUE(window.navigations.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "signed-out-at"));
}

TEST_F(SigninTest, StateReadsTheRecordOnly) {
  EXPECT_EQ(signin::state_command(window), Reply(nlohmann::json{{"signed_in", false}}));
  store_record("u1", "refresh-token-0001");
  const Reply in = signin::state_command(window);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->dump(), R"({"signed_in":true})");

  store.items.begin()->second = R"({"v":2,"user_id":"u1","refresh_token":"refresh-token-0001"})";
  EXPECT_EQ(signin::state_command(window), Reply(nlohmann::json{{"signed_in", false}}));
  store_record("u1", "refresh-token-0001");
  store.fail_read = true;
  EXPECT_EQ(signin::state_command(window), Reply(nlohmann::json{{"signed_in", false}}));
  EXPECT_EQ(store.writes + store.removes, 0);
  EXPECT_FALSE(std::filesystem::exists(dir));  // no lock taken
}

TEST_F(SigninTest, ForgetHereAccountsForItsOwnSignOut) {
  store_record("u1", "refresh-token-0001");
  LAST_SIGNOUT_SEEN.exchange(5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(forget_here(), Reply(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[brimo-signin] forget: record removed\n"
            "[brimo-signin] forget: this app clears its cookies now\n");
  const std::int64_t marker = brimo::tandem::read_signed_out_at(dir);
  EXPECT_GT(marker, 5);
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), marker);
  EXPECT_TRUE(store.items.empty());
  EXPECT_EQ(window.clears, 1);
  EXPECT_EQ(window.navigations, std::vector<std::string>{std::string(brimo::settings::kPanelUrl)});
  // So the watch does not take it for a sign-out elsewhere.
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://x.test/"));
  EXPECT_EQ(window.clears, 1);

  // A second time there is no record; the marker still advances.
  EXPECT_EQ(forget_here(), Reply(false));
  EXPECT_GT(brimo::tandem::read_signed_out_at(dir), marker);
}

TEST_F(SigninTest, PlainForgetLeavesTheWatchToNotice) {
  LAST_SIGNOUT_SEEN.exchange(brimo::tandem::read_signed_out_at(dir));
  testing::internal::CaptureStderr();
  EXPECT_EQ(forget(), Reply(false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[brimo-signin] forget: no record\n");
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 0);

  store.fail_read = true;
  EXPECT_EQ(error_of(forget()), "no-vault");

  testing::internal::CaptureStderr();
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://panel.test/app?x=1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[brimo-signin] signed out elsewhere: clearing this app's cookies and showing the "
            "sign-in wall\n");
  EXPECT_EQ(window.navigations, std::vector<std::string>{"https://panel.test/app?x=1"});
}

TEST_F(SigninTest, CheckActsOnceOnANewerMarker) {
  // No marker: nothing to do; the answer only says the window is there.
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://panel.test/"));
  window.alive = false;
  EXPECT_FALSE(signin::check_signed_out_elsewhere(window, "https://panel.test/"));
  window.alive = true;
  EXPECT_EQ(window.clears, 0);

  std::filesystem::create_directories(dir);
  tandem_test::write_file(dir / "signed-out-at", "1000\n");
  LAST_SIGNOUT_SEEN.exchange(1000);  // seen at start-up
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://panel.test/"));
  EXPECT_EQ(window.clears, 0);

  tandem_test::write_file(dir / "signed-out-at", "2000\n");
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://panel.test/start"));
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 2000);
  EXPECT_EQ(window.clears, 1);
  EXPECT_EQ(window.navigations, std::vector<std::string>{"https://panel.test/start"});
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://panel.test/start"));
  EXPECT_EQ(window.clears, 1);

  // A lower value (the file written anew) is ignored.
  tandem_test::write_file(dir / "signed-out-at", "1500\n");
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "https://panel.test/start"));
  EXPECT_EQ(window.clears, 1);
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 2000);

  // A panel address that does not parse: cleared, not navigated.
  tandem_test::write_file(dir / "signed-out-at", "3000\n");
  EXPECT_TRUE(signin::check_signed_out_elsewhere(window, "not an address"));
  EXPECT_EQ(window.clears, 2);
  EXPECT_EQ(window.navigations.size(), 1u);

  // The window gone when a sign-out arrives: the navigation fails, stop.
  tandem_test::write_file(dir / "signed-out-at", "4000\n");
  window.alive = false;
  EXPECT_FALSE(signin::check_signed_out_elsewhere(window, "https://panel.test/start"));
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 4000);
}

TEST_F(SigninTest, WatchLoopEndsOnceTheWindowIsGone) {
  std::filesystem::create_directories(dir);
  tandem_test::write_file(dir / "signed-out-at", "7\n");
  window.alive = false;
  std::thread watch([&] { signin::signout_watch_loop(window, "https://panel.test/"); });
  watch.join();  // returns after its first check
  EXPECT_EQ(LAST_SIGNOUT_SEEN.load(), 7);
  EXPECT_EQ(window.clears, 1);
}

}  // namespace
