// The commands as the dispatcher calls them: on the web-view framework's
// window handles and its blocking pool (no display needed: the calls here
// never reach a web view).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "brimo/tandem/signin_dir.h"
#include "brimo/url/url.h"
#include "brimo/webview/runtime.h"
#include "signin/signin.h"
#include "test_support.h"

namespace {

namespace signin = brimo::signin;
using brimo::webview::Window;
using Reply = brimo::webview::Result<nlohmann::json>;

// A store that holds nothing: writing and deleting succeed and change
// nothing; what a read does is up to the store below.
class EmptyStore : public brimo::credstore::Store {
 protected:
  std::expected<void, std::string> do_write(std::string_view, std::string_view,
                                            std::string_view) override {
    return {};
  }
  std::expected<void, std::string> do_remove(std::string_view, std::string_view) override {
    return {};
  }
};

// Notes the thread of its last read.
class ThreadNotingStore final : public EmptyStore {
 public:
  std::thread::id last_reader;

 protected:
  std::expected<std::optional<std::string>, std::string> do_read(std::string_view,
                                                                 std::string_view) override {
    last_reader = std::this_thread::get_id();
    return std::optional<std::string>();
  }
};

// The reply a command sends from the blocking pool.
Reply await_reply(const std::function<void(signin::ReplySink)>& command) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto reply = promise->get_future();
  command([promise](Reply r) { promise->set_value(std::move(r)); });
  if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return std::unexpected("(no reply)");
  }
  return reply.get();
}

Reply mint(const Window& w, const std::string& access) {
  return await_reply([&](signin::ReplySink r) { signin::brimo_signin_mint(w, access, std::move(r)); });
}
Reply share(const Window& w, const std::string& ticket) {
  return await_reply([&](signin::ReplySink r) { signin::brimo_signin_share(w, ticket, std::move(r)); });
}
Reply forget() {
  return await_reply([](signin::ReplySink r) { signin::brimo_signin_forget(std::move(r)); });
}
Reply forget_here(const Window& w) {
  return await_reply([&](signin::ReplySink r) { signin::brimo_signin_forget_here(w, std::move(r)); });
}

std::atomic<int> checks{0};
bool counting_yes(const Window&) {
  ++checks;
  return true;
}

class FrameworkCommands : public ::testing::Test {
 protected:
  tandem_test::TempDir tmp;
  tandem_test::ScopedEnv dir_env{"BRIMO_SIGNIN_DIR", (tmp.path() / "signin").string()};
  tandem_test::ScopedEnv on{"BRIMO_SHARED_SIGNIN", std::nullopt};
  ThreadNotingStore store;
  Window window;  // a handle of no window: nothing here may touch it

  void SetUp() override {
    signin::set_context_overrides({.client = {.origin = "https://127.0.0.1:1", .ca_file = ""},
                                   .store = &store});
  }
  void TearDown() override {
    signin::set_context_overrides({});
    signin::set_own_page_check(nullptr);
  }
};

TEST_F(FrameworkCommands, NoWindowIsTheOwnPageUntilTheShellSaysHow) {
  EXPECT_EQ(mint(window, "access-token-0001"), Reply(std::unexpected("no")));
  EXPECT_EQ(share(window, "ticket-0000000001"), Reply(std::unexpected("no")));
  EXPECT_EQ(forget_here(window), Reply(std::unexpected("no")));
  EXPECT_EQ(signin::brimo_signin_state(window), Reply(std::unexpected("no")));
  EXPECT_EQ(store.last_reader, std::thread::id());
}

TEST_F(FrameworkCommands, JobsRunOnTheBlockingPool) {
  signin::set_own_page_check(counting_yes);
  checks = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mint(window, "  "), Reply(std::unexpected("bad-token")));
  EXPECT_EQ(share(window, ""), Reply(std::unexpected("bad-ticket")));
  EXPECT_EQ(forget(), Reply(false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[brimo-signin] mint: bad-token\n[brimo-signin] adopt: bad-ticket\n"
            "[brimo-signin] forget: no record\n");
  EXPECT_EQ(checks, 2);  // forget has no own-page check
  EXPECT_NE(store.last_reader, std::thread::id());
  EXPECT_NE(store.last_reader, std::this_thread::get_id());

  // The state command reads on the calling (UI) thread.
  EXPECT_EQ(signin::brimo_signin_state(window), Reply(nlohmann::json{{"signed_in", false}}));
  EXPECT_EQ(store.last_reader, std::this_thread::get_id());
}

// Its reads wait until the test lets them go.
class HeldStore final : public EmptyStore {
 public:
  // Waits until `n` reads are waiting; false after `limit`.
  bool wait_for_readers(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return readers_ >= n; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  std::expected<std::optional<std::string>, std::string> do_read(std::string_view,
                                                                 std::string_view) override {
    std::unique_lock lock(mutex_);
    ++readers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::optional<std::string>();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  bool released_ = false;
};

// More sign-in jobs than the runtime has workers, all pending: a trivial
// asynchronous command still runs, while none of the jobs has replied.
TEST_F(FrameworkCommands, PendingJobsNeverHoldTheWorkers) {
  HeldStore held;
  signin::set_context_overrides({.client = {.origin = "https://127.0.0.1:1", .ca_file = ""},
                                 .store = &held});
  const int jobs = static_cast<int>(brimo::webview::runtime::worker_count()) + 1;
  std::atomic<int> replies{0};
  testing::internal::CaptureStderr();
  bool all_started = true;
  for (int i = 0; i < jobs && all_started; ++i) {
    // Each job on a sign-in directory of its own, so that none waits for
    // another's device lock: every one waits in the store.
    tandem_test::ScopedEnv own_dir("BRIMO_SIGNIN_DIR", (tmp.path() / ("signin-" + std::to_string(i))).string());
    // As the dispatcher runs an asynchronous command: on a runtime worker.
    brimo::webview::runtime::spawn([&replies] {
      signin::brimo_signin_forget([&replies](Reply) { ++replies; });
    });
    all_started = held.wait_for_readers(i + 1, std::chrono::seconds(10));
    EXPECT_TRUE(all_started) << "job " << i + 1 << " of " << jobs << " never started";
  }

  std::mutex mutex;
  std::condition_variable ran_cv;
  std::optional<int> replies_when_ran;
  brimo::webview::runtime::spawn([&] {
    std::lock_guard lock(mutex);
    replies_when_ran = replies.load();
    ran_cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ran_cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies_when_ran.has_value(); });
  }
  held.let_go();
  {
    std::unique_lock lock(mutex);
    ran_cv.wait_for(lock, std::chrono::seconds(60), [&] { return replies_when_ran.has_value(); });
  }
  ASSERT_TRUE(replies_when_ran.has_value());
  EXPECT_EQ(*replies_when_ran, 0) << "the trivial command ran only after sign-in jobs had replied";
  for (int waited = 0; replies < jobs && waited < 600; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(replies.load(), jobs);
  (void)testing::internal::GetCapturedStderr();
}

// A main window that counts what the check does to it.
class CountingWindow final : public signin::PageWindow {
 public:
  mutable std::atomic<int> clears{0}, navigations{0}, reads{0};
  bool is_own_page() const override { return true; }
  bool clear_browsing_data() const override {
    ++clears;
    return true;
  }
  bool navigate(const brimo::url::Url&) const override {
    ++navigations;
    return true;
  }
  bool address_readable() const override {
    ++reads;
    return true;
  }
};

TEST_F(FrameworkCommands, OnlyAGainedFocusRunsTheCheck) {
  using brimo::webview::WindowEvent;
  using brimo::webview::WindowEventKind;
  const struct {
    const char* name;
    WindowEvent event;
    bool checks;
  } cases[] = {
      {"focus gained", {WindowEventKind::Focused, true, {}}, true},
      {"focus lost", {WindowEventKind::Focused, false, {}}, false},
      {"resized", {WindowEventKind::Resized, true, {800, 600}}, false},
      {"close requested", {WindowEventKind::CloseRequested, true, {}}, false},
      {"destroyed", {WindowEventKind::Destroyed, true, {}}, false},
      {"focus gained again", {WindowEventKind::Focused, true, {}}, true},
  };
  const auto dir = brimo::tandem::signin_dir();
  std::filesystem::create_directories(dir);
  std::int64_t marker = 1000;
  signin::LAST_SIGNOUT_SEEN.exchange(marker);
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-out elsewhere, newer than any seen.
    tandem_test::write_file(dir / "signed-out-at", std::to_string(++marker) + "\n");
    CountingWindow main_window;
    signin::on_main_window_event(main_window, "https://panel.test/app", c.event);
    EXPECT_EQ(main_window.clears, c.checks ? 1 : 0);
    EXPECT_EQ(main_window.navigations, c.checks ? 1 : 0);
    EXPECT_EQ(signin::LAST_SIGNOUT_SEEN.load(), c.checks ? marker : marker - 1);
    if (!c.checks) signin::LAST_SIGNOUT_SEEN.exchange(marker);  // as if seen, for the next case
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[brimo-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n"
                "[brimo-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n");
}

}  // namespace
