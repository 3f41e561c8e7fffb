// The commands as the dispatcher calls them: on the web-view framework's
// window handles and its blocking pool (no display needed: the calls here
// never reach a web view).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "signin/signin.h"
#include "test_support.h"

namespace {

namespace signin = brimo::signin;
using brimo::webview::Window;
using Reply = brimo::webview::Result<nlohmann::json>;

// An in-memory store that notes the thread of its last read.
class ThreadNotingStore final : public brimo::credstore::Store {
 public:
  std::thread::id last_reader;

 protected:
  std::expected<std::optional<std::string>, std::string> do_read(std::string_view,
                                                                 std::string_view) override {
    last_reader = std::this_thread::get_id();
    return std::optional<std::string>();
  }
  std::expected<void, std::string> do_write(std::string_view, std::string_view,
                                            std::string_view) override {
    return {};
  }
  std::expected<void, std::string> do_remove(std::string_view, std::string_view) override {
    return {};
  }
};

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
  EXPECT_EQ(signin::brimo_signin_mint(window, "access-token-0001"), Reply(std::unexpected("no")));
  EXPECT_EQ(signin::brimo_signin_share(window, "ticket-0000000001"), Reply(std::unexpected("no")));
  EXPECT_EQ(signin::brimo_signin_forget_here(window), Reply(std::unexpected("no")));
  EXPECT_EQ(signin::brimo_signin_state(window), Reply(std::unexpected("no")));
  EXPECT_EQ(store.last_reader, std::thread::id());
}

TEST_F(FrameworkCommands, JobsRunOnTheBlockingPool) {
  signin::set_own_page_check(counting_yes);
  checks = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(signin::brimo_signin_mint(window, "  "), Reply(std::unexpected("bad-token")));
  EXPECT_EQ(signin::brimo_signin_share(window, ""), Reply(std::unexpected("bad-ticket")));
  EXPECT_EQ(signin::brimo_signin_forget(), Reply(false));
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

}  // namespace
