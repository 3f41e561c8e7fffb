// Self-test of the end-to-end harness: the sandbox's names, trust and private
// user, the fixture service over real TLS, and a real WebKit web view that
// loads the test panel and reports back.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brimo/e2e/e2e.h"
#include "brimo/settings.h"

using namespace std::chrono_literals;
using brimo::e2e::Answer;
using brimo::e2e::E2eTest;
using brimo::e2e::Fixture;
using brimo::e2e::Process;

namespace {

// An unset variable reads as an empty string, so callers cannot tell unset from empty. The null
// check is needed because building a std::string from a null pointer is undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What one fetch() produced. `code` says whether the transfer worked and `status` is the HTTP
// status: a 404 still has CURLE_OK, while a refused connection has an error code and leaves
// `status` at 0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  std::string error;
};

// libcurl calls this once per received piece, so it must append. Pieces are not null-terminated,
// hence the explicit length. Returning anything other than size * n would make libcurl abort the
// transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with libcurl, certificate verification on (the system bundle).
Reply fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
            const std::vector<std::string>& headers = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  // curl_slist_append copies the text and returns the head of the list, creating it when `list` is
  // null. The list has to outlive curl_easy_perform, so it is freed only afterwards.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // The "*" switches off proxies for every host, so a proxy variable in the environment cannot
  // divert a request away from the address the name resolves to.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // libcurl writes its message into this stack buffer, which must exist until the handle is
  // cleaned up. It starts zeroed, so r.error is empty when nothing was written.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // This replaces only the method word of the request, which is how the OPTIONS preflight is sent.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_POSTFIELDS makes libcurl send a body, even an empty one. It keeps the pointer without
  // copying, so `body` must stay alive through the transfer, and it measures the length up to the
  // first null byte.
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // Redirects are not followed, because libcurl does so only on request. Tests therefore see a 302
  // and its Location header themselves.
  r.code = curl_easy_perform(c);
  r.error = err;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// Returns the first IPv4 address of the name as text, or an empty string when the lookup fails,
// which the tests use to show that a name does not resolve. Asking for AF_INET only is what makes
// the cast to sockaddr_in valid.
std::string resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &res) != 0 || !res) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return text;
}

// The order matters: the panel test fetches from these hosts in turn and expects the first log
// entry to be the panel host. The size is also its expected number of loads and requests.
const std::vector<std::string> kTestHosts = {"panel.brimo.test", "games.brimo.test", "brimo.test",
                                             "other.brimo.test", "www.other.test",   "evilbrimo.test"};

}  // namespace

// --- the sandbox ---------------------------------------------------------------

TEST(Sandbox, TestHostsResolveToLoopback) {
  for (const auto& host : kTestHosts) EXPECT_EQ(resolve(host), "127.0.0.1") << host;
  EXPECT_EQ(resolve("localhost"), "127.0.0.1");
}

TEST(Sandbox, NoRouteLeavesLoopback) {
  // A documentation address (TEST-NET-1): unreachable from the private network.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // errno is saved before close(), which may overwrite it.
  int err = errno;
  close(fd);
  EXPECT_EQ(rc, -1);
  // The kernel gives ENETUNREACH at once when no route matches. A time-out or a refusal would mean
  // that the packet did have a route.
  EXPECT_EQ(err, ENETUNREACH);
  EXPECT_EQ(resolve("example.com"), "");
}

TEST(Sandbox, UserFoldersDisplayAndBusArePrivate) {
  const std::string tmp = env("BRIMO_E2E_TMP");
  // With an empty `tmp` the prefix tested below would be just "/", which every absolute path
  // starts with, so the test has to end here.
  ASSERT_FALSE(tmp.empty());
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    // The added slash keeps out sibling folders: with tmp "/t/a", the path "/t/ab/home" does not
    // pass. An unset variable reads as empty and fails too.
    EXPECT_TRUE(env(var).starts_with(tmp + "/")) << var << "=" << env(var);
  }
  EXPECT_FALSE(env("DISPLAY").empty());
  EXPECT_FALSE(env("DBUS_SESSION_BUS_ADDRESS").empty());
  for (const char* var : {"BRIMO_E2E_CERT", "BRIMO_E2E_KEY", "BRIMO_E2E_CA"}) {
    EXPECT_TRUE(std::filesystem::exists(env(var))) << var;
  }
}

TEST(Sandbox, FixtureHostsMatchTheBuildSettings) {
  // The harness spells out its host names separately from the build's settings. These comparisons
  // tie the two together, so changing one side alone fails here instead of as a page that never
  // loads.
  EXPECT_EQ(brimo::settings::kPanelHost, brimo::e2e::kPanelHost);
  EXPECT_EQ(brimo::settings::kServiceOrigin, "https://" + std::string(brimo::e2e::kPanelHost));
  EXPECT_EQ(brimo::settings::kServiceDomain, brimo::e2e::kDomainHost);
  EXPECT_EQ(brimo::settings::kSecondServiceHost, brimo::e2e::kGamesHost);
}

TEST(Sandbox, SecretServiceStoresAndReadsBack) {
  // secret-tool reads the value from stdin, which Process connects to /dev/null, so a shell pipe
  // supplies it. printf adds no newline, and the lookup below must return exactly the same bytes.
  auto store = Process::start("sh", {"-c", "printf s3cret | secret-tool store --label=e2e service e2e account a"});
  ASSERT_TRUE(store);
  auto st = store->wait(30s);
  ASSERT_TRUE(st && st->success()) << store->err();
  auto lookup = Process::start("secret-tool", {"lookup", "service", "e2e", "account", "a"});
  ASSERT_TRUE(lookup);
  st = lookup->wait(30s);
  ASSERT_TRUE(st && st->success()) << lookup->err();
  EXPECT_EQ(lookup->out(), "s3cret");
}

TEST(Sandbox, StandInProgramsComeFirstOnPath) {
  // printf repeats its format for each argument, so the log gets a "|" after every one and shows
  // where the arguments were divided.
  auto stub = brimo::e2e::write_stub("spd-say", "printf '%s|' \"$@\" >> \"$BRIMO_E2E_TMP/spd-say.log\"; echo said");
  ASSERT_TRUE(stub) << stub.error();
  auto env = brimo::e2e::stubs_env();
  // The stub environment is an ordinary map, so a test can add its own variables beside PATH. This
  // one is printed to stderr, which also shows that the two streams are captured apart.
  env["EXTRA"] = "x";
  auto p = Process::start("sh", {"-c", "spd-say -w 'hello there' && printf '%s' \"$EXTRA\" >&2"}, env);
  ASSERT_TRUE(p);
  auto st = p->wait(30s);
  ASSERT_TRUE(st && st->success()) << p->err();
  EXPECT_EQ(p->out(), "said\n");
  EXPECT_EQ(p->err(), "x");
  std::ifstream log(brimo::e2e::sandbox_tmp() / "spd-say.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The two arguments "-w" and "hello there" give "-w|hello there|". Had the quoted words been
  // split, the log would read "-w|hello|there|".
  EXPECT_EQ(text, "-w|hello there|");
}

TEST(Sandbox, ProcessTimesOutAndEndsItsGroup) {
  // The shell starts `sleep` in the background before it prints, so once "started" is seen the
  // process group has two members. `wait` then keeps the shell itself alive.
  auto p = Process::start("sh", {"-c", "sleep 600 & echo started; wait"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait_output("started", 30s, brimo::e2e::Stream::Out));
  EXPECT_FALSE(p->wait(100ms)) << "still running";
  p->terminate();
  // No further wait is needed, because terminate() returns only after the process has ended.
  auto st = p->status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  // rfind with position 0 is a prefix test, so the signal's name after the number may vary. Signal
  // 15 is SIGTERM, which shows that the SIGKILL fallback was not needed.
  EXPECT_EQ(st->describe().rfind("signal 15", 0), 0u) << st->describe();
  EXPECT_FALSE(Process::start("/nonexistent/program"));
}

// --- the fixture service ----------------------------------------------------------

class Service : public E2eTest {};

TEST_F(Service, EveryTestHostServesItsPanelOverVerifiedTls) {
  for (const auto& host : kTestHosts) {
    Reply r = fetch("https://" + host + "/app/vendra?standalone=1");
    ASSERT_EQ(r.code, CURLE_OK) << host << ": " << r.error;
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_NE(r.body.find("Test panel vendra"), std::string::npos) << host;
    EXPECT_NE(r.body.find("/__fixture/lib.js"), std::string::npos);
  }
  // The count covers all hosts, so one fetch from each host adds up to the size of the list.
  EXPECT_EQ(service.panel_loads("vendra"), static_cast<int>(kTestHosts.size()));
  // The log is matched on the path without the query, so the "?standalone=1" sent above does not
  // matter here.
  auto log = service.requests("/app/vendra");
  ASSERT_EQ(log.size(), kTestHosts.size());
  EXPECT_EQ(log[0].scheme, "https");
  EXPECT_EQ(log[0].host, "panel.brimo.test");
  EXPECT_EQ(log[0].query, "standalone=1");
  EXPECT_EQ(log[0].param("standalone"), "1");
}

TEST_F(Service, PlainHttpOnPort80) {
  Reply r = fetch("http://games.brimo.test/app/battle");
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Test panel battle"), std::string::npos);
  auto req = service.wait_request("/app/battle", 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->scheme, "http");
  EXPECT_EQ(req->host, "games.brimo.test");
}

TEST_F(Service, SignInEndpointsHaveWorkingDefaults) {
  struct Case {
    std::string path;
    std::string key;  // a key the default answer carries
  } cases[] = {{"/api/auth/refresh", "refreshToken"},
               {"/api/sso/ticket", "ticket"},
               {"/api/sso/client-session", "user"},
               {"/api/auth/logout", "ok"}};
  for (const auto& c : cases) {
    Reply r = fetch(Fixture::url(brimo::e2e::kPanelHost, c.path), "POST", R"({"refreshToken":"r"})",
                    {"Content-Type: application/json"});
    ASSERT_EQ(r.code, CURLE_OK) << c.path << ": " << r.error;
    EXPECT_EQ(r.status, 200) << c.path;
    // With exceptions off, a body that is not JSON parses to a discarded value. is_object() is
    // then false, so the check fails with the body in its message instead of throwing.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains(c.key)) << c.path << ": " << r.body;
  }
  EXPECT_GE(nlohmann::json::parse(fetch(Fixture::url(brimo::e2e::kPanelHost, "/api/sso/ticket"), "POST").body)
                .at("ticket").get<std::string>().size(), 16u);
  // The session address signs in and sends the page on to `next` (same site only).
  Reply s = fetch(Fixture::url(brimo::e2e::kPanelHost, "/api/sso/session?ticket=t&next=%2Fapp%2Fvendra%3Fa%3D1"));
  EXPECT_EQ(s.status, 302);
  // `next` is percent-encoded so that its own "?" and "=" do not mix with the outer query:
  // %2Fapp%2Fvendra%3Fa%3D1 decodes to /app/vendra?a=1.
  EXPECT_NE(s.headers.find("Location: /app/vendra?a=1"), std::string::npos) << s.headers;
  EXPECT_NE(s.headers.find("Set-Cookie: brimo_e2e_session="), std::string::npos) << s.headers;
  s = fetch(Fixture::url(brimo::e2e::kPanelHost, "/api/sso/session?ticket=t&next=%2F%2Fevil.test"));
  // Here `next` decodes to an address starting with two slashes, which a browser would take as
  // another host, and the fixture falls back to "/". The line end is part of the search because
  // "Location: /" alone would also match the two-slash form.
  EXPECT_NE(s.headers.find("Location: /\r\n"), std::string::npos) << s.headers;
  // The sign-in endpoints live on the service host only.
  EXPECT_EQ(fetch(Fixture::url(brimo::e2e::kGamesHost, "/api/sso/ticket"), "POST").status, 404);
}

TEST_F(Service, ScriptedAnswersComeInTurnAndTheLogHoldsWhatWasSent) {
  service.set_answers("/api/auth/refresh",
                      {Answer::json({{"error", "expired"}}, 401),
                       Answer::text("not json").with_header("X-Test", "2"),
                       Answer::json({{"token", "a"}, {"refreshToken", "b"}}).after(300ms)});
  const std::string url = Fixture::url(brimo::e2e::kPanelHost, "/api/auth/refresh");
  const std::vector<std::string> headers = {"Content-Type: application/json", "Authorization: Bearer acc",
                                            "Cookie: k=v"};
  Reply first = fetch(url, "POST", R"({"refreshToken":"r1"})", headers);
  Reply second = fetch(url, "POST", R"({"refreshToken":"r2"})", headers);
  // Only the third request is timed, as it is the one whose answer carries the 300 ms delay.
  auto t0 = std::chrono::steady_clock::now();
  Reply third = fetch(url, "POST", R"({"refreshToken":"r3"})", headers);
  auto took = std::chrono::steady_clock::now() - t0;
  Reply fourth = fetch(url, "POST", "{}", headers);
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "not json");
  EXPECT_NE(second.headers.find("X-Test: 2"), std::string::npos);
  // nlohmann::json keeps object keys sorted, so "refreshToken" comes out before "token" although
  // the answer was written the other way round.
  EXPECT_EQ(third.body, R"({"refreshToken":"b","token":"a"})");
  EXPECT_GE(took, 300ms);  // the delay is a lower bound only
  EXPECT_EQ(fourth.body, third.body) << "the last answer repeats";

  auto log = service.requests("/api/auth/refresh");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].json()["refreshToken"], "r1");
  EXPECT_EQ(log[1].body, R"({"refreshToken":"r2"})");
  // Header names are logged as sent but looked up without regard to case, so "authorization" finds
  // "Authorization".
  EXPECT_EQ(log[0].header("authorization"), "Bearer acc");
  EXPECT_EQ(log[0].header("Cookie"), "k=v");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(log[0].header("X-Absent"));
  EXPECT_LE(log[0].time, log[1].time);

  // A handler sees the request; reset_route brings the built-in answer back.
  service.set_handler("/api/sso/ticket", [](const brimo::e2e::Request& r) {
    // The answer is built from the request's own header, which proves that the handler received
    // this request. It runs on a server thread and captures nothing, so it needs no locking.
    return Answer::json({{"ticket", "for-" + r.header("Authorization").value_or("none")}});
  });
  EXPECT_EQ(fetch(Fixture::url(brimo::e2e::kPanelHost, "/api/sso/ticket"), "POST", "{}",
                  {"Authorization: Bearer x"}).body,
            R"({"ticket":"for-Bearer x"})");
  service.reset_route("/api/sso/ticket");
  EXPECT_NE(fetch(Fixture::url(brimo::e2e::kPanelHost, "/api/sso/ticket"), "POST").body.find("e2e-ticket"),
            std::string::npos);
  // Any-host pages.
  service.set_answer("/hello", Answer::html("<p>hi</p>"), std::string(brimo::e2e::kAnyHost));
  EXPECT_EQ(fetch("https://www.other.test/hello").body, "<p>hi</p>");
}

// Answers on a kept-alive connection go out at once. A server that leaves
// Nagle's algorithm on holds the second segment of an answer (httplib writes
// the head and the body separately) until the client's delayed ACK, about
// 40 ms on Linux, so about every second answer on a connection waits that
// long; with TCP_NODELAY a loopback answer takes well under a millisecond.
// The bound (a 25 ms wait in at most a few of 40 answers) leaves a wide margin
// on both sides.
TEST_F(Service, AnswersOnOneConnectionDoNotWaitForDelayedAcks) {
  service.set_answer("/small", Answer::text("small answer"), std::string(brimo::e2e::kAnyHost));
  for (const std::string url : {"https://panel.brimo.test/small", "http://games.brimo.test/small"}) {
    for (const std::string method : {"GET", "POST"}) {
      // One handle serves all the requests of a round, because libcurl keeps open connections with
      // the handle. fetch() makes a new handle per call and so could not show reuse.
      CURL* c = curl_easy_init();
      std::string body;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"a":1})");
      // At 5 requests per connection, 40 requests need 8 connections, within the limit of 40 / 4 =
      // 10 below. The other 32 requests reuse a connection and are timed.
      constexpr int kRequests = 40;
      int slow = 0;
      int connects = 0;
      std::vector<long> us;
      for (int i = 0; i < kRequests; ++i) {
        // append() only adds to the string, so without this the second answer would be compared
        // with the first still in front of it.
        body.clear();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(curl_easy_perform(c), CURLE_OK) << url;
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(body, "small answer");
        long opened = 0;
        // This is the number of connections opened for the last transfer alone: 0 means that an
        // existing one was reused.
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
        connects += static_cast<int>(opened);
        if (opened == 0) {  // on a kept-alive connection (the others also shake hands)
          us.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
          if (took >= 25ms) ++slow;
        }
      }
      curl_easy_cleanup(c);
      // httplib closes a connection after 5 requests.
      EXPECT_LE(connects, kRequests / 4) << method << " " << url << ": connections are kept alive";
      std::string times;
      for (long t : us) times += " " + std::to_string(t);
      // If every second one of about 32 timed answers were held back, some 16 would be slow. A
      // limit of 4 tells that apart from a few chance delays on a busy machine.
      EXPECT_LE(slow, 4) << method << " " << url << ": answers that waited 25 ms or more; times (us):" << times;
    }
  }
}

TEST_F(Service, StopRefusesConnectionsAndStartServesAgain) {
  const std::string url = Fixture::panel_url();
  EXPECT_EQ(fetch(url).status, 200);
  service.stop();
  EXPECT_FALSE(service.running());
  Reply down = fetch(url);
  EXPECT_EQ(down.code, CURLE_COULDNT_CONNECT) << down.error;
  ASSERT_TRUE(service.start());
  EXPECT_EQ(fetch(url).status, 200);
  // The log survives stop() and start(). It holds the fetches before and after the pause, but not
  // the refused one, which never reached the server.
  EXPECT_EQ(service.requests("/app/vendra").size(), 2u);
}

TEST_F(Service, StopCutsADelayedAnswerShort) {
  service.set_answer("/api/sso/ticket", Answer::json({{"ticket", "late-0123456789abcdef"}}).after(120s));
  // fetch() blocks the test's thread until it is answered, so another thread has to call stop().
  // It first waits for the request to be logged, so that the stop falls within the delay.
  std::thread stopper([&] {
    service.wait_request("/api/sso/ticket", 30s);
    service.stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  fetch(Fixture::url(brimo::e2e::kPanelHost, "/api/sso/ticket"), "POST");
  // Joining before the clock is read makes the measured time include stop() itself. A std::thread
  // destroyed while still joinable would also end the program.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST_F(Service, ReportsQueueByNameWithCorsForPages) {
  const std::string url = Fixture::url(brimo::e2e::kGamesHost, "/__fixture/report");
  // This is the preflight a browser sends before a cross-origin POST with a JSON content type.
  // Without a matching answer, pages on other hosts could not deliver their reports.
  Reply pre = fetch(url, "OPTIONS", "",
                    {"Origin: https://www.other.test", "Access-Control-Request-Method: POST",
                     "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Origin: https://www.other.test"), std::string::npos)
      << pre.headers;
  Reply a = fetch(url, "POST", R"({"name":"step","value":1})", {"Origin: https://www.other.test"});
  EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: https://www.other.test"), std::string::npos);
  fetch(url, "POST", R"({"name":"other","value":"x"})");
  fetch(url, "POST", R"({"name":"step","value":{"n":2}})");
  // Waiting for "step" passes over the "other" report that arrived between the two, since each
  // name has its own queue.
  EXPECT_EQ(service.wait_report("step", 5s), nlohmann::json(1));
  EXPECT_EQ(service.wait_report("step", 5s), nlohmann::json({{"n", 2}}));
  EXPECT_FALSE(service.wait_report("step", 200ms)) << "each report is returned once";
  // The callback says yes at the first poll, so the 60 s limit is never reached.
  EXPECT_FALSE(service.wait_report("never", 60s, [] { return true; })) << "give_up ends the wait";
  // reports() still lists what wait_report has already handed out; only the queue position moves
  // on.
  ASSERT_EQ(service.reports("step").size(), 2u);
  EXPECT_EQ(service.reports("step")[0].origin, "https://www.other.test");
  EXPECT_EQ(service.reports().size(), 3u);
  EXPECT_TRUE(service.requests().empty()) << "fixture routes stay out of the request log";
  Reply lib = fetch(Fixture::url(brimo::e2e::kPanelHost, "/__fixture/lib.js"));
  EXPECT_NE(lib.body.find("function invokeAndReport"), std::string::npos);
}

// --- a real web view ---------------------------------------------------------------

class WebView : public E2eTest {
 protected:
  // Starts the small test browser instead of the shell but keeps it in `shell`, so shell_exited(),
  // the output checks and the teardown work on it as they do after launch(). On failure it adds a
  // test failure and returns false, and the caller's ASSERT ends the test.
  bool open(const std::string& url, bool fake_api = false) {
    std::vector<std::string> args = {url};
    if (fake_api) args.emplace_back("--fake-api");
    auto p = Process::start(HARNESS_MINI_BROWSER, args);
    if (!p) {
      ADD_FAILURE() << p.error();
      return false;
    }
    // emplace destroys a process held from an earlier call, which terminates it, before the new
    // one moves in.
    shell.emplace(std::move(*p));
    return true;
  }
};

TEST_F(WebView, LoadsTheTestPanelOverTlsAndReports) {
  // The scenario is set before the browser starts, because the page runs it as soon as it loads.
  service.set_scenario(R"JS(
    fixture.log('scenario running');
    await fixture.painted();
    report('loaded', { href: location.href, title: document.title, api: typeof window.__WEFT__,
                       load: FIXTURE.load, secure: window.isSecureContext });
  )JS");
  ASSERT_TRUE(open(Fixture::panel_url() + "?standalone=1"));
  // Passing shell_exited() ends the wait as soon as the browser dies, instead of after the full
  // page time-out.
  auto loaded = service.wait_report("loaded", brimo::e2e::kPageTimeout, shell_exited());
  ASSERT_TRUE(loaded) << "stderr:\n" << shell->err();
  EXPECT_EQ((*loaded)["href"], "https://panel.brimo.test/app/vendra?standalone=1");
  EXPECT_EQ((*loaded)["title"], "Test panel vendra");
  // This page was opened without the fake API, so the global is missing and `typeof` gives the
  // string "undefined".
  EXPECT_EQ((*loaded)["api"], "undefined");
  EXPECT_EQ((*loaded)["load"], 1);
  EXPECT_EQ((*loaded)["secure"], true);
  EXPECT_EQ(service.reports("loaded")[0].origin, "https://panel.brimo.test");
  EXPECT_TRUE(shell->wait_output("load-finished https://panel.brimo.test/app/vendra", brimo::e2e::kStepTimeout));
  // This is checked after the load has finished, so the captured output already covers the whole
  // TLS exchange.
  EXPECT_EQ(shell->err().find("tls-error"), std::string::npos) << shell->err();
  EXPECT_TRUE(service.reports("page-error").empty());

  auto png = snap("panel");
  ASSERT_TRUE(png);
  auto info = brimo::e2e::image_info(*png);
  ASSERT_TRUE(info) << info.error();
  EXPECT_GT(info->colours, 2) << "the screen is blank";
}

TEST_F(WebView, InvokeHelpersReportEveryOutcome) {
  // Each step is awaited, so the reports come in this order. Every outcome has its own shape: "ok"
  // with the result, "err" with the message, "timeout", or "noapi" where the page has no API.
  service.set_scenario(R"JS(
    await invokeAndReport('echo', 'echo', { a: 1 });
    await invokeAndReport('missing', 'no_such_command');
    await invokeAndReport('silent', 'never', {}, { timeoutMs: 300 });
    await fixture.listenAndReport('event', 'brimo://update-progress');
    const frame = document.createElement('iframe');
    frame.src = 'https://www.other.test/app/frame';
    document.body.appendChild(frame);
  )JS");
  // The one-argument call above sets the script of panel "vendra"; this one belongs to panel
  // "frame", which the iframe loads.
  service.set_scenario("frame", R"JS(
    await invokeAndReport('frame', 'echo', 1);
  )JS");
  ASSERT_TRUE(open(Fixture::panel_url(), /*fake_api=*/true));
  auto give_up = shell_exited();
  EXPECT_EQ(service.wait_report("echo", brimo::e2e::kPageTimeout, give_up), nlohmann::json({{"ok", {{"a", 1}}}}));
  EXPECT_EQ(service.wait_report("missing", brimo::e2e::kStepTimeout, give_up),
            nlohmann::json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(service.wait_report("silent", brimo::e2e::kStepTimeout, give_up), nlohmann::json({{"timeout", true}}));
  auto ev = service.wait_report("event", brimo::e2e::kStepTimeout, give_up);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "brimo://update-progress");
  // The cross-origin iframe gets no page API, and reports from its own origin.
  EXPECT_EQ(service.wait_report("frame", brimo::e2e::kStepTimeout, give_up), nlohmann::json({{"noapi", true}}));
  EXPECT_EQ(service.reports("frame")[0].origin, "https://www.other.test");
  EXPECT_TRUE(service.reports("scenario-error").empty());
}

// The load above is trusted because of the test CA, not because errors are
// ignored: the same host with a certificate of an unknown CA is refused by
// both libcurl and WebKit.
TEST_F(WebView, RefusesACertificateOfAnUnknownCa) {
  const auto dir = brimo::e2e::sandbox_tmp() / "stranger";
  std::filesystem::create_directories(dir);
  // The certificate carries the right host name, so the name check passes and the unknown issuer
  // is the reason for the refusal. -nodes leaves the key unencrypted, so the server can load it
  // without a passphrase.
  auto gen = Process::start(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "2", "-subj", "/CN=panel.brimo.test", "-addext", "subjectAltName=DNS:panel.brimo.test",
                  "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_TRUE(gen);
  auto st = gen->wait(60s);
  ASSERT_TRUE(st && st->success()) << gen->err();

  httplib::SSLServer stranger((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(stranger.is_valid());
  stranger.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>stranger</p>", "text/html");
  });
  // Binding on this thread makes a taken port fail the test here, and the port is already open
  // when the requests below are sent.
  ASSERT_TRUE(stranger.bind_to_port("127.0.0.1", 8443));
  // The jthread joins in its destructor, which would block forever if nothing stopped the server.
  std::jthread listener([&] { stranger.listen_after_bind(); });
  // Declared after the listener and so destroyed before it: the server is stopped first, then the
  // thread is joined, then the server object goes. This order also holds when an ASSERT leaves the
  // test early.
  struct StopAtEnd {
    httplib::SSLServer& s;
    ~StopAtEnd() {
      while (!s.is_running()) std::this_thread::sleep_for(5ms);  // stop() needs a running loop
      s.stop();
    }
  } stop_at_end{stranger};
  Reply r = fetch("https://panel.brimo.test:8443/");
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;

  ASSERT_TRUE(open("https://panel.brimo.test:8443/"));
  EXPECT_TRUE(shell->wait_output("tls-error", brimo::e2e::kPageTimeout)) << shell->err();
}
