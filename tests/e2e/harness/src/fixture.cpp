#include "brimo/e2e/fixture.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace brimo::embedded {
extern const unsigned char e2e_fixture_lib_js[];
// The array is declared without a bound, so sizeof cannot give its length here; the size has to
// come along as its own symbol.
extern const std::size_t e2e_fixture_lib_js_size;
}  // namespace brimo::embedded

namespace brimo::e2e {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Decodes one query name or value, with '+' as a space. An escape that is cut short or not
// hexadecimal stays as it is, so std::stoi never sees bad digits and cannot throw: "a%2Fb+c%"
// becomes "a/b c%".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Single quotes are not escaped, so the result fits element text and double-quoted attributes
// only.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON text safe to place inside an inline <script>.
std::string script_json(const nlohmann::json& j) {
  std::string text = j.dump();
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// The accepted characters need no percent-encoding, which panel_page relies on when it puts the
// name into the scenario URL. A slash is refused, so "/app/a/b" is not a panel page.
bool valid_panel_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

const std::string kDefaultScenario =
    "report('loaded', {href: location.href, panel: FIXTURE.panel, load: FIXTURE.load});\n";

}  // namespace

// ---------------------------------------------------------------------------
// Answer, Request

Answer Answer::json(const nlohmann::json& body, int status) {
  // content_type is left at the default of Answer, unlike in the html and text builders.
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer Answer::html(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/html; charset=utf-8";
  return a;
}

Answer Answer::text(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/plain; charset=utf-8";
  return a;
}

Answer Answer::redirect(std::string location, int status) {
  Answer a = text("", status);
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

// Appends without replacing: a name given twice is sent twice, as several Set-Cookie headers need.
// Returns the answer itself so that calls can be chained.
Answer& Answer::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Only stores the wait. Impl::serve sleeps for it after the answer is chosen and before it is
// sent.
Answer& Answer::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// Header names are case-insensitive in HTTP, hence iequals. With repeated headers the first stored
// one is returned.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Splits the raw query first and decodes afterwards, so an encoded '&' or '=' stays part of its
// value: for "panel=a%26b&load=2", "panel" gives "a&b". The first match wins. A name without '='
// gives an empty string, an absent name gives nullopt.
std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Does not throw on a malformed body: the result is then a discarded value, which callers can test
// with is_discarded().
nlohmann::json Request::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string Request::line() const { return method + " " + scheme + "://" + host + path; }

// ---------------------------------------------------------------------------
// Fixture

struct Fixture::Impl {
  // A route has either a handler or a list of answers; scripted() looks at the handler first.
  // `next` stops at the last answer, which then repeats: with answers A and B, four requests get
  // A, B, B, B.
  struct Route {
    std::vector<Answer> answers;
    std::size_t next = 0;
    Handler handler;
  };

  // Guards `stopping` and the maps and lists below, but not the server pointers and threads, which
  // start() and stop() change without it. It is not recursive, so test callbacks must run with it
  // released.
  mutable std::mutex mu;
  std::condition_variable changed;  // a request, a report, or stop
  bool stopping = false;

  std::unique_ptr<httplib::SSLServer> https;
  std::unique_ptr<httplib::Server> http;
  std::thread https_thread;
  std::thread http_thread;

  // std::less<> in these maps lets find() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> scenarios;
  std::map<std::string, int, std::less<>> loads;
  std::map<std::string, Headers, std::less<>> panel_headers;
  std::map<std::pair<std::string, std::string>, Route> routes;  // (host, path)

  std::vector<Request> log;
  std::vector<Report> report_list;
  // How many reports of a name wait_report has already handed out, and so the index of the next
  // one to return.
  std::map<std::string, std::size_t, std::less<>> reports_taken;  // per name

  // Sleeps for `d` unless the fixture stops first.
  void pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mu);
    // The wait releases `mu`, so other requests go on meanwhile. Requests and reports also signal
    // `changed`; the predicate sends the thread back to sleep unless the fixture is stopping.
    changed.wait_for(lock, d, [&] { return stopping; });
  }

  Request to_request(const httplib::Request& req, std::string scheme) const {
    Request r;
    r.scheme = std::move(scheme);
    r.method = req.method;
    std::string host = req.get_header_value("Host");
    // Drops the port, so "app.test:443" matches a route for "app.test". A bracketed IPv6 host is
    // left whole, because its last colon may belong to the address.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host.resize(colon);
    }
    r.host = lower(host);
    r.path = req.path;
    auto q = req.target.find('?');
    // The query is kept encoded, as Request::param expects.
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these for its own bookkeeping; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.time = Clock::now();
    return r;
  }

  // A scripted route for (host, path), if one is set; takes its next answer.
  std::optional<Answer> scripted(const Request& r) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      // A route for the exact host wins over one for kAnyHost. If the exact one has an empty
      // answer list, the kAnyHost route is not tried and the request goes on to the built-in
      // answers.
      auto it = routes.find({r.host, r.path});
      if (it == routes.end()) it = routes.find({std::string(kAnyHost), r.path});
      if (it == routes.end()) return std::nullopt;
      Route& route = it->second;
      if (!route.handler) {
        if (route.answers.empty()) return std::nullopt;
        Answer a = route.answers[route.next];
        if (route.next + 1 < route.answers.size()) ++route.next;
        return a;
      }
      // The handler is copied and then called without the lock, so it may call Fixture methods or
      // block without stalling other requests. It may also run on several worker threads at once,
      // and once more after the route was replaced.
      handler = route.handler;
    }
    return handler(r);
  }

  Answer panel_page(const Request& r, const std::string& panel) {
    int load;
    Headers headers;
    {
      std::lock_guard lock(mu);
      // Loads count from 1 per panel name, across all hosts and both schemes.
      load = ++loads[panel];
      if (auto it = panel_headers.find(panel); it != panel_headers.end()) headers = it->second;
    }
    nlohmann::json info = {{"panel", panel}, {"host", r.host}, {"load", load}};
    std::string p = html_escape(panel);
    // The order of the scripts matters: FIXTURE and lib.js come first because the scenario uses
    // them, and the scenario comes last, when the log element already exists. The load number
    // makes the scenario URL differ on each load; scenario_script itself reads only the panel.
    std::string html =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
        "<title>Test panel " + p + "</title>\n"
        "<script>window.FIXTURE = " + script_json(info) + ";</script>\n"
        "<script src=\"/__fixture/lib.js\"></script>\n"
        "<style>body{font:16px sans-serif;background:#eef3fb;color:#123;margin:32px}"
        "h1{color:#1b4f9c}#fixture-log{font:13px monospace;white-space:pre-wrap}</style>\n"
        "</head><body>\n<h1>Test panel " + p + "</h1>\n"
        "<p>host " + html_escape(r.host) + ", load " + std::to_string(load) + "</p>\n"
        "<pre id=\"fixture-log\"></pre>\n"
        "<script src=\"/__fixture/scenario.js?panel=" + p + "&amp;load=" + std::to_string(load) +
        "\"></script>\n</body></html>\n";
    Answer a = Answer::html(std::move(html));
    for (auto& [name, value] : headers) a.with_header(name, value);
    return a;
  }

  Answer scenario_script(const Request& r) {
    std::string panel = r.param("panel").value_or("vendra");
    std::string js;
    {
      std::lock_guard lock(mu);
      auto it = scenarios.find(panel);
      js = it != scenarios.end() ? it->second : kDefaultScenario;
    }
    Answer a;
    a.content_type = "text/javascript; charset=utf-8";
    // The async wrapper lets a scenario use await and turns a throw or a rejected await into a
    // "scenario-error" report. The line break after the script keeps a trailing // comment from
    // swallowing the closing brace.
    a.body = "(async () => {\n" + js +
             "\n})().catch((e) => fixture.report('scenario-error', String((e && e.stack) || e)));\n";
    return a;
  }

  Answer launcher_page() {
    return Answer::html(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Brimo</title>\n"
        "<script src=\"/__fixture/lib.js\"></script></head>\n"
        "<body><h1>Brimo launcher</h1>\n"
        "<script>report('launcher', {href: location.href});</script>\n</body></html>\n");
  }

  static std::string session_next(const Request& r) {
    std::string next = r.param("next").value_or("/");
    // Only a path on this site, as the service does.
    if (next.empty() || next[0] != '/' || next.starts_with("//")) next = "/";
    return next;
  }

  // Built-in answers of the service host.
  std::optional<Answer> service_route(const Request& r) {
    if (r.method == "GET" && r.path == "/") return launcher_page();
    // These answers are fixed and the request body is not checked. The refresh token ends in 2
    // here and in 1 from client-session, so a test can tell which call a client's token came from.
    if (r.method == "POST" && r.path == "/api/auth/refresh")
      return Answer::json({{"token", "e2e-access-token"}, {"refreshToken", "e2e-refresh-token-2"}});
    if (r.method == "POST" && r.path == "/api/sso/ticket")
      return Answer::json({{"ticket", "e2e-ticket-0123456789abcdef"}});
    if (r.method == "POST" && r.path == "/api/sso/client-session")
      return Answer::json({{"user", {{"id", "e2e-user-1"}}},
                           {"token", "e2e-access-token"},
                           {"refreshToken", "e2e-refresh-token-1"}});
    if (r.method == "POST" && r.path == "/api/auth/logout") return Answer::json({{"ok", true}});
    if (r.method == "GET" && r.path == "/api/sso/session")
      return Answer::redirect(session_next(r)).with_header(
          "Set-Cookie", "brimo_e2e_session=signed-in; Path=/; Secure; HttpOnly; SameSite=Lax");
    return std::nullopt;
  }

  // A body that is not an object with a string "name" is kept as raw text under "bad-report", so
  // it still shows up in describe(). A missing "value" becomes null.
  void add_report(const Request& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    Report rep;
    if (j.is_object() && j.contains("name") && j["name"].is_string()) {
      rep.name = j["name"].get<std::string>();
      rep.value = j.contains("value") ? j["value"] : nlohmann::json();
    } else {
      rep.name = "bad-report";
      rep.value = r.body;
    }
    rep.origin = r.header("Origin").value_or("");
    rep.time = r.time;
    std::lock_guard lock(mu);
    report_list.push_back(std::move(rep));
    changed.notify_all();
  }

  Answer fixture_route(const Request& r) {
    if (r.path == "/__fixture/lib.js") {
      Answer a;
      a.content_type = "text/javascript; charset=utf-8";
      a.body.assign(reinterpret_cast<const char*>(embedded::e2e_fixture_lib_js),
                    embedded::e2e_fixture_lib_js_size);
      return a;
    }
    if (r.path == "/__fixture/scenario.js") return scenario_script(r);
    if (r.path == "/__fixture/report") {
      // Only a POST is recorded, so a browser's CORS preflight does not count as a report.
      if (r.method == "POST") add_report(r);
      return Answer::json({{"ok", true}}, r.method == "OPTIONS" ? 204 : 200);
    }
    return Answer::text("fixture: no such fixture route " + r.path + "\n", 404);
  }

  // The order sets the precedence. Fixture paths cannot be overridden, while a scripted route can
  // replace a panel page or a service answer. Panel pages exist on every host, the service answers
  // only on kPanelHost.
  Answer route(const Request& r) {
    if (r.path.starts_with("/__fixture/")) return fixture_route(r);
    if (auto a = scripted(r)) return *a;
    if (r.method == "GET" && r.path.starts_with("/app/")) {
      std::string panel = r.path.substr(5);
      if (valid_panel_name(panel)) return panel_page(r, panel);
    }
    if (r.host == kPanelHost) {
      if (auto a = service_route(r)) return *a;
    }
    return Answer::text("fixture: no route for " + r.method + " " + r.host + r.path + "\n", 404);
  }

  void serve(const httplib::Request& req, httplib::Response& res, const char* scheme) {
    Request r = to_request(req, scheme);
    bool internal = r.path.starts_with("/__fixture/");
    // Logged before the answer is chosen, so wait_requests can return while a handler or a delay
    // still holds the answer back. Fixture paths stay out of the log.
    if (!internal) {
      std::lock_guard lock(mu);
      log.push_back(r);
      changed.notify_all();
    }
    Answer a = route(r);
    pause(a.delay);
    res.status = a.status;
    bool cache_set = false;
    for (const auto& [k, v] : a.headers) {
      res.set_header(k, v);
      if (iequals(k, "Cache-Control")) cache_set = true;
    }
    // Without this a browser might reuse a stored page, and the load counter and the request log
    // would miss that load. A scripted Cache-Control header takes precedence.
    if (!cache_set) res.set_header("Cache-Control", "no-store");
    if (internal) {
      // Pages of every origin (test hosts, the shell's own pages) may report.
      std::string origin = r.header("Origin").value_or("*");
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      res.set_header("Vary", "Origin");
    }
    if (!a.body.empty() || a.status != 204) res.set_content(a.body, a.content_type);
  }

  template <typename S>
  void install(S& s, const char* scheme) {
    // httplib serves a connection on one worker until it closes, so delayed answers, blocking
    // handlers and idle kept-alive connections each occupy a thread. Too small a pool would leave
    // new requests waiting behind them.
    s.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // httplib writes an answer's head and body separately; with Nagle's
    // algorithm on, the second write waits for the client's delayed ACK
    // (about 40 ms) on almost every answer of a kept-alive connection. The
    // option is set on the listening socket, and Linux hands it on to every
    // accepted one.
    s.set_tcp_nodelay(true);
    s.set_keep_alive_timeout(2);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(10, 0);
    s.set_payload_max_length(64 * 1024 * 1024);
    auto h = [this, scheme](const httplib::Request& req, httplib::Response& res) { serve(req, res, scheme); };
    s.Get(".*", h);
    s.Post(".*", h);
    s.Put(".*", h);
    s.Patch(".*", h);
    s.Delete(".*", h);
    s.Options(".*", h);
  }
};

Fixture::Fixture() : impl_(std::make_unique<Impl>()) {}

Fixture::~Fixture() { stop(); }

// Does nothing if already running. Call start(), stop() and running() from one thread, since the
// server pointers are not locked.
std::expected<void, std::string> Fixture::start() {
  if (running()) return {};
  const char* cert = std::getenv("BRIMO_E2E_CERT");
  const char* key = std::getenv("BRIMO_E2E_KEY");
  if (!cert || !key) {
    return std::unexpected(
        "BRIMO_E2E_CERT/BRIMO_E2E_KEY are not set: run the test through tests/e2e/harness/sandbox.sh");
  }
  std::error_code ec;
  if (!std::filesystem::exists(cert, ec) || !std::filesystem::exists(key, ec)) {
    return std::unexpected(std::string("certificate or key missing: ") + cert + ", " + key);
  }
  {
    std::lock_guard lock(impl_->mu);
    // Needed for a restart: stop() leaves the flag set, and pause() would then skip every delay.
    impl_->stopping = false;
  }
  auto https = std::make_unique<httplib::SSLServer>(cert, key);
  if (!https->is_valid()) return std::unexpected("cannot load the TLS certificate and key");
  auto http = std::make_unique<httplib::Server>();
  impl_->install(*https, "https");
  impl_->install(*http, "http");
  // Binding happens here and not in the threads, so that a port in use comes back to the caller as
  // an error.
  if (!https->bind_to_port("127.0.0.1", 443)) return std::unexpected("cannot listen on 127.0.0.1:443");
  if (!http->bind_to_port("127.0.0.1", 80)) {
    https->stop();
    return std::unexpected("cannot listen on 127.0.0.1:80");
  }
  // The servers are stored only once both ports are bound, so a failed start leaves running()
  // false. The threads use raw pointers to them, so the objects must live until the threads are
  // joined.
  impl_->https = std::move(https);
  impl_->http = std::move(http);
  impl_->https_thread = std::thread([s = impl_->https.get()] { s->listen_after_bind(); });
  impl_->http_thread = std::thread([s = impl_->http.get()] { s->listen_after_bind(); });
  // The servers only honour stop() once their accept loops run: wait for them.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!(impl_->https->is_running() && impl_->http->is_running())) {
    if (Clock::now() >= deadline) {
      // A listener that never runs cannot be stopped either: end the test run.
      std::fputs("e2e fixture: the servers did not start listening within 30 s\n", stderr);
      std::_Exit(EXIT_FAILURE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// The flag is set first to wake answers sleeping in pause(); otherwise the joins would last as
// long as the longest delay. A handler still at work is waited for. The servers are destroyed only
// after the joins. Calling it again, or without a start, does no harm.
void Fixture::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  if (impl_->https) impl_->https->stop();
  if (impl_->http) impl_->http->stop();
  if (impl_->https_thread.joinable()) impl_->https_thread.join();
  if (impl_->http_thread.joinable()) impl_->http_thread.join();
  impl_->https.reset();
  impl_->http.reset();
}

bool Fixture::running() const { return impl_->https != nullptr; }

void Fixture::set_scenario(std::string js) { set_scenario("vendra", std::move(js)); }

// Applies from the next fetch of scenario.js; a page that has already loaded its script keeps the
// old one.
void Fixture::set_scenario(std::string panel, std::string js) {
  std::lock_guard lock(impl_->mu);
  impl_->scenarios[std::move(panel)] = std::move(js);
}

void Fixture::set_panel_headers(std::string panel, Headers headers) {
  std::lock_guard lock(impl_->mu);
  impl_->panel_headers[std::move(panel)] = std::move(headers);
}

int Fixture::panel_loads(std::string_view panel) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->loads.find(panel);
  return it == impl_->loads.end() ? 0 : it->second;
}

// Until this is called, the gate path gets the 404 of route(), so a page can poll it to wait for
// the test. Such polls do appear in the request log.
void Fixture::open_gate(const std::string& name, std::string value, std::string host) {
  set_answer("/__gate/" + name, Answer::text(std::move(value)), std::move(host));
}

void Fixture::set_answer(std::string path, Answer answer, std::string host) {
  set_answers(std::move(path), {std::move(answer)}, std::move(host));
}

void Fixture::set_answers(std::string path, std::vector<Answer> answers, std::string host) {
  std::lock_guard lock(impl_->mu);
  Impl::Route route;
  route.answers = std::move(answers);
  // Replaces an earlier route for the same host and path, handler included, and starts again at
  // the first answer. The host is lowercased because to_request lowercases the one it looks up.
  impl_->routes[{lower(host), std::move(path)}] = std::move(route);
}

void Fixture::set_handler(std::string path, Handler handler, std::string host) {
  std::lock_guard lock(impl_->mu);
  Impl::Route route;
  route.handler = std::move(handler);
  impl_->routes[{lower(host), std::move(path)}] = std::move(route);
}

void Fixture::reset_route(std::string path, std::string host) {
  std::lock_guard lock(impl_->mu);
  // Brings back the built-in answer for the path, if there is one. An unknown route is ignored.
  impl_->routes.erase({lower(host), std::move(path)});
}

namespace {

// Waits on `cv` in short slices so that give_up is polled.
template <typename Pred>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds timeout, const GiveUp& give_up, Pred ready) {
  // `lock` must be held on entry and is held again on return; ready() runs under it. The condition
  // is tested before the deadline, so a zero timeout still checks once.
  auto deadline = Clock::now() + timeout;
  while (!ready()) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (give_up) {
      // give_up runs unlocked so that it may call Fixture methods. A notification missed in that
      // gap costs at most one slice, as ready() is tested again after it.
      lock.unlock();
      bool stop = give_up();
      lock.lock();
      // The awaited event may have arrived while the lock was released, so it still counts.
      if (stop) return ready();
    }
    // At most 100 ms and never past the deadline: a timeout of 250 ms gives slices of about 100,
    // 100 and 50.
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    cv.wait_for(lock, slice);
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> Fixture::wait_report(std::string_view name, std::chrono::milliseconds timeout,
                                                   const GiveUp& give_up) {
  std::unique_lock lock(impl_->mu);
  std::size_t& taken = impl_->reports_taken[std::string(name)];
  std::optional<nlohmann::json> found;
  auto ready = [&] {
    std::size_t seen = 0;
    for (const Report& r : impl_->report_list) {
      if (r.name != name) continue;
      // Skips the reports of this name that earlier calls returned: with `taken` at 2, the third
      // one matches.
      if (seen++ == taken) {
        found = r.value;
        return true;
      }
    }
    return false;
  };
  if (!wait_until(lock, impl_->changed, timeout, give_up, ready)) return std::nullopt;
  // Counted only on success, so a timeout uses up nothing and the next call waits for the same
  // report.
  ++impl_->reports_taken[std::string(name)];
  return found;
}

std::vector<Report> Fixture::reports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->report_list;
}

std::vector<Report> Fixture::reports(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Report> out;
  for (const Report& r : impl_->report_list) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

std::vector<Request> Fixture::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Request> Fixture::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Unlike wait_report this consumes nothing: it counts from the start of the log, so a repeated
// call with the same count returns at once. To wait for one more request, raise the count or call
// clear_log() first. The result holds all matches, which may be more than `count`.
std::optional<std::vector<Request>> Fixture::wait_requests(std::string_view path, std::size_t count,
                                                           std::chrono::milliseconds timeout,
                                                           const GiveUp& give_up) {
  std::unique_lock lock(impl_->mu);
  auto matching = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(impl_->log, [&](const Request& r) { return r.path == path; }));
  };
  if (!wait_until(lock, impl_->changed, timeout, give_up, [&] { return matching() >= count; })) {
    return std::nullopt;
  }
  std::vector<Request> out;
  for (const Request& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<Request> Fixture::wait_request(std::string_view path, std::chrono::milliseconds timeout,
                                             const GiveUp& give_up) {
  auto all = wait_requests(path, 1, timeout, give_up);
  if (!all) return std::nullopt;
  // Waiting for one match guarantees a non-empty list. This is the oldest logged request for the
  // path, not the newest.
  return all->front();
}

void Fixture::clear_log() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  impl_->report_list.clear();
  // Must be cleared along with the reports, or wait_report would skip as many new ones as it had
  // returned before. Routes, scenarios and load counters stay.
  impl_->reports_taken.clear();
}

std::string Fixture::describe() const {
  std::lock_guard lock(impl_->mu);
  std::ostringstream out;
  // Times are printed relative to the earlier of the first request and the first report. With both
  // lists empty t0 stays at max, but then ms() is not called.
  Clock::time_point t0 = Clock::time_point::max();
  if (!impl_->log.empty()) t0 = impl_->log.front().time;
  if (!impl_->report_list.empty()) t0 = std::min(t0, impl_->report_list.front().time);
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
  };
  out << "fixture requests (" << impl_->log.size() << "):\n";
  for (const Request& r : impl_->log) out << "  +" << ms(r.time) << "ms " << r.line() << "\n";
  out << "fixture reports (" << impl_->report_list.size() << "):\n";
  for (const Report& r : impl_->report_list) {
    std::string v = r.value.dump();
    if (v.size() > 300) v = v.substr(0, 300) + "...";
    out << "  +" << ms(r.time) << "ms " << r.name << " = " << v << "\n";
  }
  return out.str();
}

// Joins the parts as they are, so `path` needs its leading slash and any percent-encoding already
// in place.
std::string Fixture::url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

std::string Fixture::panel_url(std::string_view panel) {
  return url(kPanelHost, "/app/" + std::string(panel));
}

}  // namespace brimo::e2e
