// The shared sign-in end to end: the real brimo-vendra executable, several of
// its processes in one sandbox (one user: one keyring, one sign-in
// directory) and the fixture service as panel and sign-in service. The panel
// page calls the sign-in commands and reports what it got; the tests assert
// on those reports, the shells' output and exit status, the fixture's request
// log and the shared record in the sandbox's gnome-keyring.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "brimo/e2e/e2e.h"
#include "brimo/settings.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"

using namespace std::chrono_literals;
using brimo::e2e::Answer;
using brimo::e2e::E2eTest;
using brimo::e2e::Env;
using brimo::e2e::ExitStatus;
using brimo::e2e::Process;
using brimo::e2e::Request;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace tandem = brimo::tandem;

namespace {

const std::string kPanelUrl(brimo::settings::kPanelUrl);
const std::string kNextPath = "/app/vendra?standalone=1&sv=1.1.0.13";
const std::string kForeignPage = "https://games.brimo.test/app/vendra";

// Every token and ticket of these tests is distinct, so that one of them in
// any output is found and named.
const std::string kUser = "e2e-user-7";
const std::string kPageAccess = "pageAccess-Mint-4f1c9a2b7d0e";
const std::string kMintTicket = "ticketMint-A1b2C3d4E5f6G7h8";
const std::string kSessionAccess = "sessionAccess-Z1x2C3v4B5n6";
const std::string kRefresh1 = "refreshOne-K9l8M7n6B5v4C3x2";
const std::string kAccess2 = "accessTwo-P0o9I8u7Y6t5R4e3";
const std::string kRefresh2 = "refreshTwo-J1h2G3f4D5s6A7q8";
const std::string kStartTicket = "ticketStart-W3e4R5t6Y7u8I9o0";
const std::string kAccess3 = "accessThree-Q2w3E4r5T6y7U8i9";
const std::string kRefresh3 = "refreshThree-L5k4J3h2G1f0D9s8";
const std::string kSeedRefresh = "refreshSeed-M1n2B3v4C5x6Z7a8";
const std::vector<std::string> kSecrets = {
    kPageAccess, kMintTicket, kSessionAccess, kRefresh1, kAccess2, kRefresh2, kStartTicket,
    kAccess3, kRefresh3, kSeedRefresh,
    // the fixture's own defaults
    "e2e-access-token", "e2e-refresh-token-1", "e2e-refresh-token-2", "e2e-ticket-0123456789abcdef"};

const std::string kElsewhere =
    "[brimo-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";

std::string own_signin(std::string_view reason) {
  return "[brimo-signin] start: own sign-in (" + std::string(reason) + ")\n";
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A JavaScript string literal.
std::string js(const std::string& s) { return json(s).dump(); }

const std::string kLoadedScenario =
    "await report('loaded', {href: location.href, load: FIXTURE.load});";

fs::path signin_dir() { return tandem::signin_dir(); }
fs::path lock_path() { return signin_dir() / "device.lock"; }

void seed_record(const std::string& refresh_token) {
  auto record = tandem::SharedRecord::create(kUser, refresh_token);
  ASSERT_TRUE(record);
  auto stored = tandem::store_record(tandem::store_ids(), record->to_json());
  ASSERT_TRUE(stored) << stored.error();
}

// The refresh token of the stored shared record; nullopt when there is none.
std::optional<std::string> stored_refresh() {
  auto loaded = tandem::load_record(tandem::store_ids());
  EXPECT_TRUE(loaded) << "the keyring cannot be read: " << loaded.error();
  if (!loaded || !*loaded) return std::nullopt;
  EXPECT_EQ((*loaded)->user_id, kUser);
  return (*loaded)->refresh_token;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long ms(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Another shell's device lock: device.lock in the sign-in directory, kept
// fresh (well under the 20 s after which it counts as abandoned) until the
// holder goes away.
class HeldLock {
 public:
  HeldLock() : content_(std::to_string(::getpid()) + "\n") {
    fs::create_directories(signin_dir());
    fs::permissions(signin_dir(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(lock_path(), std::ios::binary) << content_;
    toucher_ = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        fs::last_write_time(lock_path(), fs::file_time_type::clock::now(), ec);
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~HeldLock() {
    toucher_.request_stop();
    toucher_.join();
    std::error_code ec;
    fs::remove(lock_path(), ec);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Still there, and still this holder's file.
  bool intact() const { return fs::exists(lock_path()) && file_text(lock_path()) == content_; }

 private:
  std::string content_;
  std::jthread toucher_;
};

// Appears in no output.
constexpr std::string_view kNever = "\x01never written\x01";

struct SwitchRun {
  ExitStatus status;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

class Signin : public E2eTest {
 protected:
  void TearDown() override {
    for (Process& p : procs) p.terminate();
    // No token or ticket in anything a shell wrote.
    int n = 0;
    for (const Process& p : procs) {
      ++n;
      for (const std::string& secret : kSecrets) {
        EXPECT_THAT(p.err(), Not(HasSubstr(secret))) << "shell " << n << " wrote a secret on stderr";
        EXPECT_THAT(p.out(), Not(HasSubstr(secret))) << "shell " << n << " wrote a secret on stdout";
      }
    }
    if (HasFailure()) {
      n = 0;
      for (const Process& p : procs) {
        std::cerr << "[e2e] shell " << ++n << " " << p.status().value_or(ExitStatus{}).describe() << "\n"
                  << "[e2e] stdout:\n" << p.out() << "\n[e2e] stderr:\n" << p.err() << "\n";
      }
    }
    E2eTest::TearDown();
  }

  // Starts a shell; every one is kept to the end of the test.
  Process* start(const std::vector<std::string>& args = {}, const Env& env = {}) {
    auto p = brimo::e2e::start_shell(args, env);
    if (!p) {
      ADD_FAILURE() << "cannot start " << brimo::e2e::shell_path() << ": " << p.error();
      return nullptr;
    }
    procs.push_back(std::move(*p));
    return &procs.back();
  }

  // Runs the shell (with a switch, or a start that cannot go on) to its end.
  SwitchRun run_switch(const std::vector<std::string>& args, const Env& env = {}) {
    SwitchRun run;
    const auto t0 = std::chrono::steady_clock::now();
    Process* p = start(args, env);
    if (!p) return run;
    auto st = p->wait(60s);
    run.took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(st) << "the switch run did not end";
    if (st) run.status = *st;
    // The process may end before everything it wrote has been read from its
    // pipes: wait until both are closed (the text never appears).
    (void)p->wait_output(kNever, 10s, brimo::e2e::Stream::Out);
    (void)p->wait_output(kNever, 10s, brimo::e2e::Stream::Err);
    run.out = p->out();
    run.err = p->err();
    return run;
  }

  json report(std::string_view name, const Process& p) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, [&p] { return !p.running(); });
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

  // Requests to the service's API (everything under /api/).
  std::vector<Request> api_requests() const {
    std::vector<Request> out;
    for (auto& r : service.requests()) {
      if (r.path.starts_with("/api/")) out.push_back(r);
    }
    return out;
  }

  std::list<Process> procs;
};

// --- the hand-off between two shells -----------------------------------------

TEST_F(Signin, TwoShellsOfOneUserShareTheSignIn) {
  // Shell A: the page writes the shared record from its access token.
  service.set_answer("/api/sso/ticket", Answer::json({{"ticket", kMintTicket}}));
  service.set_answer("/api/sso/client-session",
                     Answer::json({{"user", {{"id", kUser}}},
                                   {"token", kSessionAccess},
                                   {"refreshToken", kRefresh1}}));
  service.set_scenario(
      "await report('mint', await invoke('brimo_signin_mint', {access: " + js(kPageAccess) + "}));\n"
      "await report('state', await invoke('brimo_signin_state'));\n"
      "await invoke('brimo_window_ctl', {op: 'close'});\n");
  Process* a = start();
  ASSERT_TRUE(a);
  EXPECT_EQ(report("mint", *a), (json{{"ok", true}}));
  EXPECT_EQ(report("state", *a), (json{{"ok", {{"signed_in", true}}}}));
  auto a_end = a->wait(60s);
  ASSERT_TRUE(a_end) << "shell A did not exit after closing its window";
  EXPECT_TRUE(a_end->success()) << a_end->describe();
  EXPECT_THAT(a->err(), HasSubstr(own_signin("no-record")));
  EXPECT_THAT(a->err(), HasSubstr("[brimo-signin] mint: shared record written\n"));

  auto tickets = service.requests("/api/sso/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].header("Authorization"), "Bearer " + kPageAccess);
  EXPECT_EQ(tickets[0].body, R"({"panel":"ruvo-desktop"})");
  auto sessions = service.requests("/api/sso/client-session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].body, R"({"ticket":")" + kMintTicket + R"("})");
  EXPECT_TRUE(service.requests("/api/auth/refresh").empty());
  EXPECT_EQ(stored_refresh(), kRefresh1);

  // Another process of the user sees the record.
  SwitchRun state = run_switch({"--brimo-signin-state"});
  EXPECT_EQ(state.out, "shared sign-in: signed in\n");
  EXPECT_TRUE(state.status.success()) << state.status.describe();

  // Shell B, started afterwards: refresh with the shared token, a ticket,
  // the hand-off address, and the panel signed in by the service's cookie.
  service.clear_log();
  service.set_answer("/api/auth/refresh", Answer::json({{"token", kAccess2}, {"refreshToken", kRefresh2}}));
  service.set_answer("/api/sso/ticket", Answer::json({{"ticket", kStartTicket}}));
  service.set_scenario(kLoadedScenario);
  Process* b = start();
  ASSERT_TRUE(b);
  json loaded = report("loaded", *b);
  EXPECT_EQ(loaded["href"], kPanelUrl);
  EXPECT_TRUE(b->wait_output("[brimo-signin] start: shared session \u2192 ticket hand-off\n", 10s));

  auto refreshes = service.requests("/api/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":")" + kRefresh1 + R"("})");
  tickets = service.requests("/api/sso/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].header("Authorization"), "Bearer " + kAccess2);
  auto handoffs = service.requests("/api/sso/session");
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].method, "GET");
  EXPECT_EQ(handoffs[0].scheme + "://" + handoffs[0].host, "https://panel.brimo.test");
  EXPECT_EQ(handoffs[0].query,
            "ticket=" + kStartTicket + "&next=%2Fapp%2Fvendra%3Fstandalone%3D1%26sv%3D1.1.0.13");
  EXPECT_EQ(handoffs[0].param("next"), kNextPath);
  auto panels = service.requests("/app/vendra");
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_GE(panels[0].time, handoffs[0].time);
  EXPECT_THAT(panels[0].header("Cookie").value_or(""), HasSubstr("brimo_e2e_session=signed-in"));
  EXPECT_EQ(stored_refresh(), kRefresh2) << "the rotated refresh token is stored";
  snap("b-signed-in");
  b->terminate();

  // Shell C: the next refresh sends the rotated token; the ticket endpoint
  // is down, so C falls back and keeps the newly rotated record.
  service.clear_log();
  service.set_answer("/api/auth/refresh", Answer::json({{"token", kAccess3}, {"refreshToken", kRefresh3}}));
  service.set_answer("/api/sso/ticket", Answer::json({{"error", "down"}}, 500));
  Process* c = start();
  ASSERT_TRUE(c);
  loaded = report("loaded", *c);
  EXPECT_EQ(loaded["href"], kPanelUrl);
  EXPECT_TRUE(c->wait_output(own_signin("offline"), 10s));
  refreshes = service.requests("/api/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":")" + kRefresh2 + R"("})");
  tickets = service.requests("/api/sso/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].header("Authorization"), "Bearer " + kAccess3);
  EXPECT_TRUE(service.requests("/api/sso/session").empty());
  EXPECT_EQ(stored_refresh(), kRefresh3) << "the rotated record is kept";
}

// --- the hand-off's next path ----------------------------------------------------

// A start address on the panel's host whose path a browser reads as
// "//www.other.test/..." ("\\" is "/" and a tab is dropped): the hand-off
// still sends the main window to a path on the service's own host.
TEST_F(Signin, TheHandOffNeverLeadsToAnotherHost) {
  for (const std::string start_address : {"https://panel.brimo.test/\\www.other.test/app/handoff",
                                          "https://panel.brimo.test/\t/www.other.test/app/handoff"}) {
    SCOPED_TRACE(json(start_address).dump());
    seed_record(kSeedRefresh);
    service.clear_log();
    Process* p = start({start_address});
    ASSERT_TRUE(p);
    auto handoff = service.wait_request("/api/sso/session", brimo::e2e::kPageTimeout, [p] { return !p->running(); });
    ASSERT_TRUE(handoff) << service.describe();
    EXPECT_EQ(handoff->param("next"), "/www.other.test/app/handoff");
    auto landing = service.wait_request("/www.other.test/app/handoff", brimo::e2e::kStepTimeout);
    ASSERT_TRUE(landing) << "the main window went elsewhere:\n" << service.describe();
    EXPECT_EQ(landing->scheme + "://" + landing->host, "https://panel.brimo.test");
    for (const Request& r : service.requests()) {
      EXPECT_NE(r.host, "www.other.test") << r.line();
    }
    p->terminate();
  }
}

// --- the start-up fall-backs --------------------------------------------------

struct FallBack {
  const char* name;
  bool record;          // a shared record is stored before the start
  int refresh_status;   // the service's answer to the refresh
  bool lock_held;       // another shell holds the device lock
  const char* reason;   // in "start: own sign-in (<reason>)"
  bool refresh_sent;    // the refresh is the only request to the service
  bool record_after;    // the record is still stored afterwards
};

// Test names and failure output show the case's name.
void PrintTo(const FallBack& c, std::ostream* os) { *os << c.name; }

class StartFallBack : public Signin, public ::testing::WithParamInterface<FallBack> {};

TEST_P(StartFallBack, OpensThePanelWithTheReason) {
  const FallBack& c = GetParam();
  if (c.record) seed_record(kSeedRefresh);
  if (c.refresh_status != 200) {
    service.set_answer("/api/auth/refresh", Answer::json({{"error", "no"}}, c.refresh_status));
  }
  std::optional<HeldLock> lock;
  if (c.lock_held) lock.emplace();
  service.set_scenario(kLoadedScenario);

  const auto t0 = std::chrono::steady_clock::now();
  Process* p = start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_output(own_signin(c.reason), brimo::e2e::kPageTimeout));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(report("loaded", *p)["href"], kPanelUrl);

  if (c.lock_held) {
    // The device lock is waited for 3 seconds, then given up; not taken over.
    EXPECT_GE(took, 3s) << ms(took) << " ms";
    EXPECT_TRUE(lock->intact());
  }
  auto api = api_requests();
  if (c.refresh_sent) {
    ASSERT_EQ(api.size(), 1u) << service.describe();
    EXPECT_EQ(api[0].line(), "POST https://panel.brimo.test/api/auth/refresh");
    EXPECT_EQ(api[0].body, R"({"refreshToken":")" + kSeedRefresh + R"("})");
  } else {
    EXPECT_TRUE(api.empty()) << service.describe();
  }
  EXPECT_EQ(stored_refresh(), c.record_after ? std::optional(kSeedRefresh) : std::nullopt);
  EXPECT_EQ(count(p->err(), "[brimo-signin] "), 1) << "one diagnostic line";
}

INSTANTIATE_TEST_SUITE_P(
    Signin, StartFallBack,
    ::testing::Values(FallBack{"NoRecord", false, 200, false, "no-record", false, false},
                      FallBack{"RefreshRefused", true, 401, false, "refused", true, false},
                      FallBack{"LockHeld", true, 200, true, "busy", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a visible window titled as the main window is on the display.
bool main_window_shown() {
  auto search = Process::start("xdotool", {"search", "--onlyvisible", "--name", "^Vendra$"});
  if (!search) {
    ADD_FAILURE() << "xdotool: " << search.error();
    return false;
  }
  auto status = search->wait(30s);
  EXPECT_TRUE(status) << "xdotool did not end";
  return status && status->success();
}

// The service's answer to the refresh held back until released (at the end
// of the test at the latest): the shell waits in its hand-off meanwhile.
class HeldAnswer {
 public:
  explicit HeldAnswer(Answer answer) : state_(std::make_shared<State>()) { state_->answer = std::move(answer); }
  ~HeldAnswer() { release(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  brimo::e2e::Handler handler() const {
    return [state = state_](const Request&) {
      std::unique_lock lock(state->mu);
      state->changed.wait_for(lock, brimo::e2e::kStepTimeout, [&] { return state->released; });
      state->answered = std::chrono::steady_clock::now();
      return state->answer;
    };
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // When the answer was given.
  std::optional<std::chrono::steady_clock::time_point> answered() const {
    std::lock_guard lock(state_->mu);
    return state_->answered;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    Answer answer;
    std::optional<std::chrono::steady_clock::time_point> answered;
  };
  std::shared_ptr<State> state_;
};

// The main window is built only once the hand-off has given its start
// address: while the service has not answered the refresh, there is no
// window, no page and no start line; the line comes before the page.
TEST_F(Signin, TheMainWindowWaitsForTheHandOff) {
  seed_record(kSeedRefresh);
  HeldAnswer refresh(Answer::json({{"error", "down"}}, 500));
  service.set_handler("/api/auth/refresh", refresh.handler());
  service.set_scenario(kLoadedScenario);
  Process* p = start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(service.wait_request("/api/auth/refresh", brimo::e2e::kPageTimeout, [p] { return !p->running(); }))
      << service.describe();

  EXPECT_FALSE(main_window_shown()) << "a window is shown before the hand-off has ended";
  EXPECT_THAT(p->err(), Not(HasSubstr("[brimo-signin] ")));
  EXPECT_TRUE(service.requests("/app/vendra").empty()) << service.describe();

  refresh.release();
  EXPECT_TRUE(p->wait_output(own_signin("offline"), brimo::e2e::kStepTimeout));
  EXPECT_EQ(report("loaded", *p)["href"], kPanelUrl);
  EXPECT_TRUE(main_window_shown());
  const auto panels = service.requests("/app/vendra");
  ASSERT_FALSE(panels.empty());
  ASSERT_TRUE(refresh.answered());
  EXPECT_GT(panels[0].time, *refresh.answered()) << "the page was asked for before the refresh was answered";
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_EQ(count(p->err(), "[brimo-signin] "), 1) << "one diagnostic line";
}

// A start that ends before the setup routine (here: no display to open)
// has made no hand-off: no request, the record and the sign-in files as
// they were, no start line.
TEST_F(Signin, AStartThatCannotOpenItsWindowMakesNoHandOff) {
  seed_record(kSeedRefresh);
  SwitchRun r = run_switch({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.status.describe();
  EXPECT_THAT(r.err, HasSubstr("error while running brimo desktop shell: failed to initialize GTK"));
  EXPECT_THAT(r.err, Not(HasSubstr("[brimo-signin] ")));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(service.requests().empty()) << service.describe();
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_EQ(tandem::read_signed_out_at(signin_dir()), 0);
}

TEST_F(Signin, SwitchedOffTouchesNothing) {
  seed_record(kSeedRefresh);
  service.set_scenario(
      "const all = async () => ({\n"
      "  mint: await invoke('brimo_signin_mint', {access: " + js(kPageAccess) + "}),\n"
      "  share: await invoke('brimo_signin_share', {ticket: " + js(kMintTicket) + "}),\n"
      "  state: await invoke('brimo_signin_state'),\n"
      "});\n"
      "if (location.hostname === 'panel.brimo.test') {\n"
      "  await report('own', {...await all(), forget: await invoke('brimo_signin_forget')});\n"
      "  location.href = " + js(kForeignPage) + ";\n"
      "} else {\n"
      "  await report('foreign', {...await all(), href: location.href,\n"
      "                           forget_here: await invoke('brimo_signin_forget_here')});\n"
      "}\n");
  Process* p = start({}, {{"BRIMO_SHARED_SIGNIN", " 0\n"}});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait_output("[brimo-signin] start: off\n", brimo::e2e::kPageTimeout));
  EXPECT_EQ(report("own", *p), (json{{"mint", {{"ok", false}}},
                                     {"share", {{"ok", false}}},
                                     {"state", {{"ok", {{"signed_in", false}}}}},
                                     {"forget", {{"ok", false}}}}));
  // A foreign page in the main window gets "no", sign-in off or not.
  EXPECT_EQ(report("foreign", *p), (json{{"mint", {{"err", "no"}}},
                                         {"share", {{"err", "no"}}},
                                         {"state", {{"err", "no"}}},
                                         {"href", kForeignPage},
                                         {"forget_here", {{"err", "no"}}}}));
  EXPECT_TRUE(api_requests().empty()) << service.describe();
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_FALSE(fs::exists(signin_dir() / "signed-out-at"));
  EXPECT_EQ(count(p->err(), "[brimo-signin] "), 1) << "only the start line";
}

// --- the page's commands -------------------------------------------------------

TEST_F(Signin, CommandsCheckTheirInputAndTheirCaller) {
  seed_record(kSeedRefresh);
  // Another shell holds the lock through this start ("busy") and through the
  // page's first call.
  std::optional<HeldLock> lock(std::in_place);
  service.set_scenario(
      "if (location.hostname === 'panel.brimo.test') {\n"
      "  await report('blank', await invoke('brimo_signin_mint', {access: ' \\t\\n\\u3000 '}));\n"
      "  await gate('lock-released');\n"
      "  await report('refused', await invoke('brimo_signin_mint', {access: " + js(kPageAccess) + "}));\n"
      "  await report('state', await invoke('brimo_signin_state'));\n"
      "  location.href = " + js(kForeignPage) + ";\n"
      "} else {\n"
      "  await report('foreign', {\n"
      "    href: location.href,\n"
      "    mint: await invoke('brimo_signin_mint', {access: " + js(kPageAccess) + "}),\n"
      "    share: await invoke('brimo_signin_share', {ticket: " + js(kMintTicket) + "}),\n"
      "    state: await invoke('brimo_signin_state'),\n"
      "    forget_here: await invoke('brimo_signin_forget_here'),\n"
      "  });\n"
      "}\n");
  Process* p = start();
  ASSERT_TRUE(p);

  // A blank access token is refused before the lock is tried: the held lock
  // would have made it "busy".
  EXPECT_EQ(report("blank", *p), (json{{"err", "bad-token"}}));
  EXPECT_THAT(p->err(), HasSubstr(own_signin("busy")));
  EXPECT_TRUE(p->wait_output("[brimo-signin] mint: bad-token\n", 10s));
  EXPECT_TRUE(lock->intact());
  EXPECT_TRUE(api_requests().empty()) << service.describe();

  // A refused client session leaves the stored record as it was.
  lock.reset();
  service.set_answer("/api/sso/ticket", Answer::json({{"ticket", kMintTicket}}));
  service.set_answer("/api/sso/client-session", Answer::json({{"error", "expired"}}, 401));
  service.open_gate("lock-released");
  EXPECT_EQ(report("refused", *p), (json{{"err", "refused"}}));
  EXPECT_EQ(report("state", *p), (json{{"ok", {{"signed_in", true}}}}));
  EXPECT_TRUE(p->wait_output("[brimo-signin] mint: refused\n", 10s));
  auto tickets = service.requests("/api/sso/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].header("Authorization"), "Bearer " + kPageAccess);
  auto sessions = service.requests("/api/sso/client-session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].body, R"({"ticket":")" + kMintTicket + R"("})");
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_FALSE(fs::exists(lock_path())) << "the lock is released";

  // The same commands from a page on the second service host in "main".
  EXPECT_EQ(report("foreign", *p), (json{{"href", kForeignPage},
                                         {"mint", {{"err", "no"}}},
                                         {"share", {{"err", "no"}}},
                                         {"state", {{"err", "no"}}},
                                         {"forget_here", {{"err", "no"}}}}));
  EXPECT_EQ(service.requests("/api/sso/ticket").size(), 1u);
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_FALSE(fs::exists(signin_dir() / "signed-out-at"));
}

// --- sign-out elsewhere --------------------------------------------------------

TEST_F(Signin, SignOutElsewhereClearsTheMainWindow) {
  // A sign-out marker written before A starts.
  SwitchRun before = run_switch({"--brimo-signout"});
  EXPECT_EQ(before.out, "shared sign-in: signed out (no record)\n");
  EXPECT_TRUE(before.status.success()) << before.status.describe();
  const std::int64_t marker0 = tandem::read_signed_out_at(signin_dir());
  ASSERT_GT(marker0, 0);

  service.set_answer("/api/e2e/cookie",
                     Answer::json({{"ok", true}})
                         .with_header("Set-Cookie", "e2e_mark=kept; Path=/; Max-Age=3600; Secure; SameSite=Lax"));
  service.set_answer("/api/e2e/echo", Answer::json({{"ok", true}}));
  // A's own panel address differs from the built-in one, so the two
  // navigation targets can be told apart.
  const std::string a_start = kPanelUrl + "&shell=a";
  service.set_scenario(R"(
    const here = () => ({href: location.href, cookie: document.cookie});
    if (FIXTURE.load === 1) {
      await fetch('/api/e2e/cookie', {cache: 'no-store'});
      await sleep(3200);  // two watch periods with the old marker in place
      await report('l1', here());
      await invoke('brimo_signin_forget_here');  // goes to the built-in panel address
    } else if (FIXTURE.load === 2) {
      const before = document.cookie;
      await fetch('/api/e2e/cookie', {cache: 'no-store'});
      await sleep(3200);  // two watch periods after this shell's own sign-out
      await fetch('/api/e2e/echo', {cache: 'no-store'});
      await report('l2', {...here(), before});
    } else if (FIXTURE.load === 3) {
      await report('l3', here());
      await invoke('brimo_signin_forget');  // not "here": the watch acts on it
    } else {
      await report('l4', here());
    }
  )");
  Process* a = start({a_start});
  ASSERT_TRUE(a);
  EXPECT_EQ(report("l1", *a), (json{{"href", a_start}, {"cookie", "e2e_mark=kept"}}));
  EXPECT_EQ(report("l2", *a), (json{{"href", kPanelUrl}, {"cookie", "e2e_mark=kept"}, {"before", ""}}));
  EXPECT_THAT(a->err(), HasSubstr("[brimo-signin] forget: no record\n"));
  EXPECT_THAT(a->err(), HasSubstr("[brimo-signin] forget: this app clears its cookies now\n"));
  EXPECT_EQ(count(a->err(), kElsewhere), 0) << "neither the old marker nor its own sign-out";
  const std::int64_t marker1 = tandem::read_signed_out_at(signin_dir());
  EXPECT_GT(marker1, marker0);
  auto echoes = service.requests("/api/e2e/echo");
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_THAT(echoes[0].header("Cookie").value_or(""), HasSubstr("e2e_mark=kept"));

  // The sign-out in a third process.
  SwitchRun signout = run_switch({"--brimo-signout"});
  const auto signed_out = std::chrono::steady_clock::now();
  EXPECT_EQ(signout.out, "shared sign-in: signed out (no record)\n");
  ASSERT_TRUE(signout.status.success()) << signout.status.describe();
  ASSERT_TRUE(a->wait_output(kElsewhere, brimo::e2e::kStepTimeout));
  const auto noticed = std::chrono::steady_clock::now() - signed_out;
  std::cout << "[signin] sign-out noticed " << ms(noticed) << " ms after the switch ended\n";
  // The watch checks every 1.5 s; the offline page's retry would be 10 s.
  EXPECT_LT(noticed, 5s) << ms(noticed) << " ms";
  EXPECT_EQ(report("l3", *a), (json{{"href", a_start}, {"cookie", ""}}));
  auto panels = service.requests("/app/vendra");
  ASSERT_EQ(panels.size(), 3u);
  EXPECT_EQ(panels[2].query, "standalone=1&sv=1.1.0.13&shell=a");
  EXPECT_THAT(panels[2].header("Cookie").value_or(""), Not(HasSubstr("e2e_mark")));
  snap("a-signed-out");

  // brimo_signin_forget does not update what A has seen: A acts on it.
  EXPECT_EQ(report("l4", *a), (json{{"href", a_start}, {"cookie", ""}}));
  EXPECT_EQ(count(a->err(), kElsewhere), 2);
  EXPECT_EQ(count(a->err(), "[brimo-signin] forget: no record\n"), 2);
  EXPECT_EQ(count(a->err(), "[brimo-signin] forget: this app clears its cookies now\n"), 1);
  EXPECT_TRUE(a->running());
}

// --- the switches --------------------------------------------------------------

TEST_F(Signin, SwitchesThroughTheExecutable) {
  seed_record(kSeedRefresh);

  // The state switch wins wherever the two stand; nothing is changed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--brimo-signout", "--brimo-signin-state"},
           {"--brimo-signin-state", "--brimo-signout"},
           {kPanelUrl, "--brimo-signin-state", "--brimo-signin-state"}}) {
    SwitchRun r = run_switch(args);
    EXPECT_EQ(r.out, "shared sign-in: signed in\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_TRUE(r.status.success()) << r.status.describe();
  }
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_EQ(tandem::read_signed_out_at(signin_dir()), 0);

  {
    HeldLock lock;
    SwitchRun r = run_switch({"--brimo-signout"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "shared sign-in: sign-out failed (busy)\n");
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.status.describe();
    EXPECT_GE(r.took, 3s);
    EXPECT_TRUE(lock.intact());
  }
  EXPECT_EQ(stored_refresh(), kSeedRefresh);
  EXPECT_TRUE(api_requests().empty()) << service.describe();

  // The switches do not read BRIMO_SHARED_SIGNIN.
  SwitchRun removed = run_switch({"--brimo-signout"}, {{"BRIMO_SHARED_SIGNIN", "0"}});
  EXPECT_EQ(removed.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_TRUE(removed.status.success()) << removed.status.describe();
  auto logouts = service.requests("/api/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"everywhere":true,"refreshToken":")" + kSeedRefresh + R"("})");
  EXPECT_EQ(stored_refresh(), std::nullopt);
  const std::int64_t marker = tandem::read_signed_out_at(signin_dir());
  EXPECT_GT(marker, 0);

  SwitchRun again = run_switch({"--brimo-signout"});
  EXPECT_EQ(again.out, "shared sign-in: signed out (no record)\n");
  EXPECT_TRUE(again.status.success()) << again.status.describe();
  EXPECT_GT(tandem::read_signed_out_at(signin_dir()), marker);
  EXPECT_EQ(service.requests("/api/auth/logout").size(), 1u);
  EXPECT_EQ(run_switch({"--brimo-signin-state"}).out, "shared sign-in: signed out\n");

  // Near misses are not switches: the shell starts as usual, on the built-in
  // panel address.
  service.set_scenario(kLoadedScenario);
  for (const std::string arg : {"--BRIMO-SIGNOUT", "--brimo-signout=1"}) {
    Process* p = start({arg});
    ASSERT_TRUE(p);
    EXPECT_EQ(report("loaded", *p)["href"], kPanelUrl) << arg;
    EXPECT_THAT(p->err(), HasSubstr(own_signin("no-record"))) << arg;
    EXPECT_EQ(p->out(), "") << arg;
    p->terminate();
  }
  EXPECT_EQ(service.requests("/api/auth/logout").size(), 1u);
}

}  // namespace
