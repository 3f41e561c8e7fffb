// Cold start of the shell: from starting the process to the main page's load
// event, reported by the page to the loopback fixture service. The baseline
// is a bare GTK + WebKitGTK program that only loads the same page in the same
// (maximized) window. The shell runs three ways:
//   sign-in off            BRIMO_SHARED_SIGNIN=0: no keyring, no service call;
//   sign-in, no record     the keyring is looked up and holds no record;
//   sign-in, record        a fresh shared record is stored before each run, so
//                          every run makes the whole hand-off against the
//                          fixture (refresh, rotated record stored, ticket, the
//                          service's session address, its redirect to the panel).
// Each run starts with empty web data and cache folders and an empty sign-in
// directory; the shell's start-up line on stderr and the fixture's request
// log are checked, so a run that did not do what its name says fails the
// benchmark instead of being timed. Also timed: the start-up line, which the
// shell writes just before it builds its main window (so with a record, at
// the hand-off's end). One warm-up round is not counted; then
// the programs take turns round by round. Runs inside the end-to-end sandbox
// (bench/shell/run.sh); prints the medians, each against the bare program,
// and the hand-off against sign-in off, also with the hand-off's network
// round trips added to sign-in off: the refresh (on a new connection) and the
// ticket request (on the same one) made with curl from this warm process,
// which has read the trust roots once, and the hand-off address's redirect
// in the web view (from the fixture's request log: the panel request after
// the session request).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimo/e2e/fixture.h"
#include "brimo/e2e/process.h"
#include "brimo/settings.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"

using namespace std::chrono_literals;
using brimo::e2e::Env;
using brimo::e2e::Fixture;
using brimo::e2e::Process;
namespace tandem = brimo::tandem;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

enum class Record { None, Fresh };

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  Env env;
  Record record = Record::None;
  std::string start_line;  // the shell's start-up line on stderr ("" for the bare program)
  bool hand_off = false;   // the fixture sees the sign-in requests
};

struct Timing {
  double start_line = 0;     // the shell's start-up line written (before its window is built)
  double first_request = 0;  // the panel page requested
  double loaded = 0;         // the page's load event reported
  double redirect = 0;       // hand-off runs: from the session request to the panel request
};

bool prepare_keyring(Record record) {
  if (auto gone = tandem::delete_record(tandem::store_ids()); !gone) {
    std::fprintf(stderr, "keyring: %s\n", gone.error().c_str());
    return false;
  }
  if (record == Record::None) return true;
  auto fresh = tandem::SharedRecord::create("bench-user-1", "bench-refresh-token-0123456789");
  if (!fresh) return false;
  if (auto stored = tandem::store_record(tandem::store_ids(), fresh->to_json()); !stored) {
    std::fprintf(stderr, "keyring: %s\n", stored.error().c_str());
    return false;
  }
  return true;
}

// What the fixture saw of the sign-in, as "/api/auth/refresh /api/sso/ticket ...".
std::string signin_requests(const Fixture& service) {
  std::string seen;
  for (const auto& r : service.requests())
    if (r.path.starts_with("/api/")) seen += (seen.empty() ? "" : " ") + r.path;
  return seen;
}

std::optional<Timing> one_run(Fixture& service, const Program& program, int run) {
  const std::filesystem::path base = std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                                     ("bench-" + std::to_string(run));
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::filesystem::create_directories(base / "data");
  std::filesystem::create_directories(base / "cache");
  std::filesystem::remove_all(tandem::signin_dir(), ec);
  if (!prepare_keyring(program.record)) return std::nullopt;
  Env env = program.env;
  env["XDG_DATA_HOME"] = (base / "data").string();
  env["XDG_CACHE_HOME"] = (base / "cache").string();

  service.clear_log();
  const auto start = std::chrono::steady_clock::now();
  auto process = Process::start(program.path, program.args, env);
  if (!process) {
    std::fprintf(stderr, "%s: %s\n", program.name.c_str(), process.error().c_str());
    return std::nullopt;
  }
  auto gone = [&] { return !process->running(); };
  // Waited for first, so its time is when it came.
  const bool started_as_named = program.start_line.empty() || process->wait_output(program.start_line, 120s);
  const auto line_time = std::chrono::steady_clock::now();
  auto request = service.wait_request("/app/vendra", 120s, gone);
  auto loaded = service.wait_report("loaded", 120s, gone);
  const std::string api = signin_requests(service);
  const std::string expected_api = program.hand_off ? "/api/auth/refresh /api/sso/ticket /api/sso/session" : "";
  if (!request || !loaded || !started_as_named || api != expected_api) {
    std::fprintf(stderr,
                 "%s (run %d): %s\nservice requests under /api/: \"%s\" (expected \"%s\")\nstderr:\n%s\n%s\n",
                 program.name.c_str(), run,
                 !request || !loaded ? "no page load" : "did not start as its name says", api.c_str(),
                 expected_api.c_str(), process->err().c_str(), service.describe().c_str());
    return std::nullopt;
  }
  Timing t;
  if (!program.start_line.empty()) t.start_line = Ms(line_time - start).count();
  t.first_request = Ms(request->time - start).count();
  t.loaded = Ms(service.reports("loaded").back().time - start).count();
  if (program.hand_off) t.redirect = Ms(request->time - service.requests("/api/sso/session").at(0).time).count();
  process->terminate(5s);
  std::filesystem::remove_all(base, ec);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

size_t collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One POST on `h`; the reply's body, or nullopt unless it is a 200.
std::optional<std::string> post(CURL* h, const std::string& url, const std::string& body,
                                const std::string& bearer = {}) {
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  long status = 0;
  const bool done = curl_easy_perform(h) == CURLE_OK &&
                    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (!done) return std::nullopt;
  return reply;
}

// The hand-off's two service requests as the network costs them: the
// refresh on a new connection (TCP and TLS handshakes included), then the
// ticket on the same connection, made with curl from this process after
// one untimed pair, with the trust roots read once (curl's CA cache). The
// median of `runs` pairs, or nullopt when a request failed.
std::optional<double> signin_round_trips(int runs) {
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  curl_easy_setopt(h, CURLOPT_CAINFO, "/etc/ssl/certs/ca-certificates.crt");
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the CA cache needs a CA file alone
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  const std::string origin(brimo::settings::kServiceOrigin);
  std::vector<double> took;
  std::optional<double> result;
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    auto tokens = post(h, origin + "/api/auth/refresh", R"({"refreshToken":"bench-refresh-token-0123456789"})");
    if (!tokens) break;
    auto token = nlohmann::json::parse(*tokens, nullptr, false);
    if (!token.is_object() || !token["token"].is_string()) break;
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    if (!post(h, origin + "/api/sso/ticket", R"({"panel":"ruvo-desktop"})", token["token"].get<std::string>())) break;
    if (i > 0) took.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    if (i == runs) result = median(took);
  }
  curl_easy_cleanup(h);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  Fixture service;
  if (auto started = service.start(); !started) {
    std::fprintf(stderr, "fixture: %s (run inside tests/e2e/harness/sandbox.sh)\n", started.error().c_str());
    return 1;
  }
  service.set_scenario(R"JS(
    if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, {once: true}));
    report('loaded', location.href);
  )JS");

  const std::string panel(brimo::settings::kPanelUrl);
  const std::vector<Program> programs = {
      {"bare WebKitGTK", SHELL_BENCH_BARE_BROWSER, {panel}, {}, Record::None, "", false},
      {"sign-in off", SHELL_BENCH_SHELL, {}, {{"BRIMO_SHARED_SIGNIN", "0"}}, Record::None,
       "[brimo-signin] start: off\n", false},
      {"sign-in, no record", SHELL_BENCH_SHELL, {}, {}, Record::None,
       "[brimo-signin] start: own sign-in (no-record)\n", false},
      {"sign-in, record", SHELL_BENCH_SHELL, {}, {}, Record::Fresh,
       "[brimo-signin] start: shared session \u2192 ticket hand-off\n", true},
  };
  std::vector<std::vector<Timing>> all(programs.size());
  // Round 0 warms the caches of the system (and the fixture) up and is not
  // counted. Then round by round, so a change in the machine's load affects
  // every program alike.
  for (int run = 0; run <= runs; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      auto t = one_run(service, programs[p], run);
      if (!t) return 1;
      if (run > 0) all[p].push_back(*t);
    }
  }

  std::printf("cold start to the panel page's load event, median of %d runs (after one warm-up round)\n", runs);
  std::printf("%-22s %16s %14s %14s %16s\n", "program", "start line (ms)", "request (ms)", "loaded (ms)",
              "loaded / bare");
  std::vector<double> loads(programs.size()), lines(programs.size());
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> starts, requests, loaded;
    for (const auto& t : all[p]) {
      starts.push_back(t.start_line);
      requests.push_back(t.first_request);
      loaded.push_back(t.loaded);
    }
    loads[p] = median(loaded);
    lines[p] = median(starts);
    char line[32] = "-";
    if (!programs[p].start_line.empty()) std::snprintf(line, sizeof line, "%.1f", lines[p]);
    std::printf("%-22s %16s %14.1f %14.1f %15.2fx\n", programs[p].name.c_str(), line, median(requests),
                loads[p], loads[p] / loads[0]);
  }
  std::printf("sign-in, record against sign-in off: %.2fx (%+.1f ms); its start line %+.1f ms later\n",
              loads[3] / loads[1], loads[3] - loads[1], lines[3] - lines[1]);

  const auto requests = signin_round_trips(runs);
  if (!requests) {
    std::fprintf(stderr, "the sign-in requests from this process failed\n%s\n", service.describe().c_str());
    return 1;
  }
  std::vector<double> redirects;
  for (const auto& t : all[3]) redirects.push_back(t.redirect);
  const double redirect = median(redirects);
  const double trips = *requests + redirect;
  std::printf("hand-off round trips: %.1f ms (refresh on a new connection + ticket, curl from a warm process %.1f ms; "
              "the hand-off address's redirect in the web view %.1f ms)\n",
              trips, *requests, redirect);
  std::printf("sign-in, record against sign-in off + round trips: %.2fx (%+.1f ms)\n", loads[3] / (loads[1] + trips),
              loads[3] - (loads[1] + trips));
  return 0;
}
