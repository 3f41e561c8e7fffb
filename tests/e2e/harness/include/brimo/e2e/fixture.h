// A loopback stand-in for the Brimo service, for end-to-end tests that run
// inside tests/e2e/harness/sandbox.sh (which maps the test hosts to 127.0.0.1
// and trusts the certificate this fixture serves).
//
// It listens on 127.0.0.1:443 (TLS, certificate from BRIMO_E2E_CERT/KEY) and
// 127.0.0.1:80 (plain HTTP) and routes by the Host header:
//   any host   GET  /app/<panel>           test panel page running the panel's scenario
//              GET  /__fixture/lib.js      page helpers: report(), invoke(), ...
//              GET  /__fixture/scenario.js?panel=<panel>
//              POST /__fixture/report      {"name": ..., "value": ...} (CORS for any origin)
//   service    GET  /                      the launcher page
//   host       POST /api/auth/refresh, /api/sso/ticket, /api/sso/client-session,
//                   /api/auth/logout; GET /api/sso/session
// Every route can be replaced per test with set_answer / set_answers /
// set_handler. Answers are served with "Cache-Control: no-store".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimo::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Host names the sandbox resolves to 127.0.0.1 (all covered by the leaf certificate).
inline constexpr std::string_view kPanelHost = "panel.brimo.test";   // also the service host
inline constexpr std::string_view kGamesHost = "games.brimo.test";   // the second service host
inline constexpr std::string_view kDomainHost = "brimo.test";
inline constexpr std::string_view kOtherSubHost = "other.brimo.test";
inline constexpr std::string_view kForeignHost = "www.other.test";
inline constexpr std::string_view kLookalikeHost = "evilbrimo.test";
// Matches every host in set_answer / set_answers / set_handler.
inline constexpr std::string_view kAnyHost = "*";

// One scripted HTTP answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;                     // extra headers (Set-Cookie, Location, ...)
  std::chrono::milliseconds delay{0};  // wait this long before answering

  static Answer json(const nlohmann::json& body, int status = 200);
  static Answer html(std::string body, int status = 200);
  static Answer text(std::string body, int status = 200);
  static Answer redirect(std::string location, int status = 302);
  // Builders: Answer::json(...).with_header("Set-Cookie", "a=b").after(2s)
  Answer& with_header(std::string name, std::string value);
  Answer& after(std::chrono::milliseconds wait);
};

// One request as the fixture received it.
struct Request {
  std::string scheme;  // "https" or "http"
  std::string method;  // "GET", "POST", ...
  std::string host;    // Host header without the port, lower case
  std::string path;    // without the query
  std::string query;   // raw, without the leading '?'
  Headers headers;     // as received (names as sent)
  std::string body;
  Clock::time_point time;

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // A query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> param(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // "POST https://panel.brimo.test/api/auth/refresh" (no query, no secrets).
  std::string line() const;
};

// A report a page sent with report(name, value).
struct Report {
  std::string name;
  nlohmann::json value;
  std::string origin;  // the Origin header of the report request ("" when none)
  Clock::time_point time;
};

using Handler = std::function<Answer(const Request&)>;
// Polled while waiting; returning true ends the wait early (for example
// "the shell has exited").
using GiveUp = std::function<bool()>;

class Fixture {
 public:
  Fixture();
  ~Fixture();  // stops listening and joins every thread
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Starts listening on 127.0.0.1:443 and :80. Fails with a reason (not
  // inside the sandbox, port taken, certificate unreadable).
  std::expected<void, std::string> start();
  // Stops listening: new connections are refused until start() again.
  // Answers being delayed are cut short. The log and reports are kept.
  void stop();
  bool running() const;

  // --- pages -----------------------------------------------------------------
  // JavaScript run by the test panel /app/<panel> on every host, as the body
  // of an async function (await is allowed). A thrown error is reported as
  // "scenario-error". Without a scenario the page reports "loaded" with
  // {"href": location.href, "panel": <panel>, "load": <n>}.
  void set_scenario(std::string js);  // panel "vendra"
  void set_scenario(std::string panel, std::string js);
  // Extra response headers of the test panel /app/<panel> on every host (for
  // example {{"Content-Security-Policy", "connect-src 'self'"}}).
  void set_panel_headers(std::string panel, Headers headers);
  // How many times /app/<panel> was served (on any host).
  int panel_loads(std::string_view panel = "vendra") const;

  // --- scripted routes (exact path; host kAnyHost matches every host) ---------
  // Every request gets `answer`.
  void set_answer(std::string path, Answer answer, std::string host = std::string(kPanelHost));
  // Opens the gate a page waits on with gate(name) (lib.js): /__gate/<name>
  // answers `value` from now on.
  void open_gate(const std::string& name, std::string value = "go", std::string host = std::string(kPanelHost));
  // The requests get the answers in turn; the last one repeats.
  void set_answers(std::string path, std::vector<Answer> answers,
                   std::string host = std::string(kPanelHost));
  // The handler decides (runs on a server thread; keep it quick and self-contained).
  void set_handler(std::string path, Handler handler, std::string host = std::string(kPanelHost));
  // Back to the built-in answer for that route.
  void reset_route(std::string path, std::string host = std::string(kPanelHost));

  // --- reports -----------------------------------------------------------------
  // The next report of that name not yet returned by wait_report (reports of
  // one name form a queue), or nullopt after `timeout` or once give_up() says so.
  std::optional<nlohmann::json> wait_report(std::string_view name, std::chrono::milliseconds timeout,
                                            const GiveUp& give_up = {});
  std::vector<Report> reports() const;                       // all, in arrival order
  std::vector<Report> reports(std::string_view name) const;  // of one name

  // --- request log (everything except /__fixture/*) -----------------------------
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view path) const;  // exact path, any host
  // Waits until at least `count` requests to `path` were received and returns
  // them all (nullopt on time-out or give_up).
  std::optional<std::vector<Request>> wait_requests(std::string_view path, std::size_t count,
                                                    std::chrono::milliseconds timeout,
                                                    const GiveUp& give_up = {});
  // The first request to `path` (waiting for it).
  std::optional<Request> wait_request(std::string_view path, std::chrono::milliseconds timeout,
                                      const GiveUp& give_up = {});
  void clear_log();  // forgets requests and reports

  // A readable summary of the requests and reports (for failure output).
  std::string describe() const;

  // https://<host><path>
  static std::string url(std::string_view host, std::string_view path);
  // https://panel.brimo.test/app/<panel>
  static std::string panel_url(std::string_view panel = "vendra");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimo::e2e
