// Benchmarks of weft, each against a baseline measured in the same run:
//  1. cold start to the first page's load-finished next to a minimal
//     GTK + WebKitGTK program that only loads the same page;
//  2. the invoke round trip from the page, over each of its two roads, next
//     to a raw POST of the same body to a second custom scheme that this
//     program registers itself and answers natively with the same bytes as
//     the invoke's reply ("null", same status and headers), without parsing
//     anything: what is left is WebKit's own transport of the request and
//     the answer. The endpoint road is the page API's fetch to our scheme;
//     the message-channel road is the same call from a page whose
//     Content-Security-Policy (connect-src 'self') keeps it off the
//     endpoint, so the page API sends it over the channel. The pages send
//     the same headers; the invoke serializes its arguments on each call
//     (that is part of its road), the raw POST sends the finished text.
//     Bodies of 10 B, 10 KiB, 87 KiB (one update chunk: 64 KiB
//     base64-encoded) and 1 MiB, one call at a time, and batches of 100
//     concurrent calls of 10 B.
//
// Times are taken natively, not with the page's clock (which ticks in whole
// milliseconds): one call at a time, the time between two successive
// arrivals of the same road at its handler is one whole round trip (reply,
// page, next request); for the batches, the time between the first arrivals
// of two successive batches. The endpoint and the raw POST come from one
// window, the message channel from a second; the program gives the roads
// turns in blocks (endpoint, message channel, raw, again and again), so a
// change in the machine's load meets all three alike; intervals that span
// two blocks are not counted. Prints the median and p99 of each and the
// ratios of both invoke roads against raw. Run under X (bench/webview/run.sh).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "brimo/bench/raw_scheme.h"
#include "brimo/context/app_context.h"
#include "brimo/webview/weft.h"

namespace wv = brimo::webview;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kColdRuns = 7;
constexpr const char* kRawScheme = "bench-raw";
// The window whose page reaches the endpoint (and the raw scheme), and the
// one whose page policy keeps it on the message channel.
constexpr const char* kEndpointWindow = "main";
constexpr const char* kLineWindow = "private-line";

// Each phase: a body size, how many calls go at once, how many rounds (calls
// or batches) each road gets in all, and how many rounds make one block.
struct Phase {
  const char* label;
  int body;
  int concurrency;
  int rounds;
  int block;
};
constexpr Phase kPhases[] = {
    {"10 B", 10, 1, 3000, 50},
    {"10 KiB", 10 << 10, 1, 1500, 50},
    {"87 KiB (one chunk)", -1, 1, 750, 25},  // -1: the base64 text of 64 KiB
    {"1 MiB", 1 << 20, 1, 210, 15},
    {"10 B, 100 at once", 10, 100, 90, 10},
};
constexpr int kWarmUpRounds = 20;

enum class Road { Endpoint, Line, Raw };
constexpr std::array kRoads = {Road::Endpoint, Road::Line, Road::Raw};
constexpr const char* road_name(Road r) { return r == Road::Endpoint ? "endpoint" : r == Road::Line ? "line" : "raw"; }

// Both pages: ask the program for a turn, run it, ask again. A turn names
// the phase (its body) and the road and the number of rounds to run.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>weft bench</title>@CSP@</head>
<body><p>weft bench</p><script>
(async () => {
  if (!window.__WEFT__ || !location.href.startsWith('weft:')) return;  // cold-start loads only
  const invoke = window.__WEFT__.core.invoke;
  const phases = @PHASES@;
  // What the page API's invoke sends, to the other scheme: the same method,
  // headers and body text, the answer read the same way.
  const fetchRef = window.fetch.bind(window);
  const headers = {'Content-Type': 'application/json', 'Weft-Invoke-Key': '0123456789abcdef0123456789abcdef',
                   'Weft-Callback': '1000001', 'Weft-Error': '1000002'};
  const raw = (body) => fetchRef('bench-raw://localhost/bench_sink', {method: 'POST', body, headers})
      .then((r) => r.text().then((t) => { const v = t.length ? JSON.parse(t) : null; if (!r.ok) throw v; return v; }));
  const b64 = (n) => { const a = new Uint8Array(n); for (let i = 0; i < n; ++i) a[i] = (i * 7919 + 13) & 255;
                       let s = ''; for (let i = 0; i < n; i += 8192) s += String.fromCharCode.apply(null, a.subarray(i, i + 8192));
                       return btoa(s); };
  const filler = (n) => 'x'.repeat(n);
  const bodies = [];
  const body = (i) => {
    if (!bodies[i]) {
      const p = phases[i];
      // {"d":"..."}: 8 bytes around the string.
      const args = {d: p.body < 0 ? b64(64 * 1024) : filler(p.body - 8)};
      bodies[i] = {args, text: JSON.stringify(args)};
    }
    return bodies[i];
  };
  const round = async (road, b, k) => {
    if (k === 1) return road === 'raw' ? raw(b.text) : invoke('bench_sink', b.args);
    const calls = [];
    for (let i = 0; i < k; ++i) calls.push(road === 'raw' ? raw(b.text) : invoke('bench_sink', b.args));
    return Promise.all(calls);
  };
  try {
    for (;;) {
      const turn = await invoke('bench_turn', {});
      if (turn.done) break;
      const b = body(turn.phase), k = phases[turn.phase].concurrency;
      for (let i = 0; i < turn.rounds; ++i) await round(turn.road, b, k);
    }
  } catch (e) {
    await invoke('bench_failed', {error: String(e)});
  }
})();
</script></body></html>)";

class BenchAssets final : public brimo::context::Assets {
 public:
  std::string page;       // reaches the endpoint
  std::string line_page;  // kept on the message channel
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/bench.html") return page;
    if (key == "/bench-line.html") return line_page;
    return std::nullopt;
  }
  std::span<const brimo::context::StoredAsset> entries() const override { return {}; }
};

std::string page_text(std::string_view csp = "") {
  json phases = json::array();
  for (const Phase& p : kPhases) phases.push_back({{"body", p.body}, {"concurrency", p.concurrency}});
  std::string page = kPage;
  page.replace(page.find("@CSP@"), 5, csp);
  page.replace(page.find("@PHASES@"), 8, phases.dump());
  return page;
}

brimo::context::AppContext bench_context() {
  auto ctx = brimo::context::generate_context();
  auto assets = std::make_unique<BenchAssets>();
  assets->page = page_text();
  assets->line_page = page_text(R"(<meta http-equiv="Content-Security-Policy" content="connect-src 'self'">)");
  ctx.assets = std::move(assets);
  auto& cap = ctx.authority.capability;
  std::vector<brimo::context::CommandEntry> allowed(cap.allowed_commands().begin(), cap.allowed_commands().end());
  const auto* model = cap.find_allowed("tts_stop");
  for (const char* name : {"bench_sink", "bench_turn", "bench_failed"}) allowed.push_back({name, model->grants});
  cap = brimo::context::Capability(std::move(allowed), {}, cap.has_app_manifest());
  return ctx;
}

// --- timing of the three roads ---------------------------------------------------

struct Arrival {
  Road road;
  Clock::time_point at;
};

struct Stats {
  double median = 0;
  double p99 = 0;
  std::size_t count = 0;
};

Stats stats_ms(std::vector<double> v) {
  Stats s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

class Recorder {
 public:
  // One call of `road` arrived with a body of `bytes`.
  void arrive(Road road, std::size_t bytes) {
    arrivals_.push_back({road, Clock::now()});
    if (bytes != static_cast<std::size_t>(body_)) ++wrong_bodies_;
  }
  // Calls whose body was not the phase's (a road that lost bytes would look fast).
  int wrong_bodies() const { return wrong_bodies_; }

  // Starts a phase; a measured one is reported when the next one starts.
  void start(const char* label, int body, int concurrency, bool measured) {
    if (measured_) report();
    arrivals_.clear();
    arrivals_.reserve(20000);
    label_ = label;
    body_ = body;
    concurrency_ = concurrency;
    measured_ = measured;
  }
  void finish() { start("", 0, 1, false); }

  void header() const {
    std::printf("%-20s %8s %6s | %8s %8s | %8s %8s | %8s %8s | %13s | %13s\n", "body", "bytes", "rounds", "endpoint",
                "", "channel", "", "raw", "", "endpoint/raw", "channel/raw");
    std::printf("%-20s %8s %6s | %8s %8s | %8s %8s | %8s %8s | %6s %6s | %6s %6s\n", "", "", "", "median", "p99",
                "median", "p99", "median", "p99", "median", "p99", "median", "p99");
  }

 private:
  // Rounds of one road: intervals between the first arrivals of successive
  // rounds (every arrival when one call goes at a time) within one block.
  std::vector<double> rounds_ms(Road road) const {
    std::vector<double> out;
    std::size_t in_block = 0;  // arrivals so far in the current block of this road
    Clock::time_point round_start{};
    for (const Arrival& a : arrivals_) {
      if (a.road != road) {
        in_block = 0;
        continue;
      }
      if (in_block % static_cast<std::size_t>(concurrency_) == 0) {
        if (in_block > 0) out.push_back(std::chrono::duration<double, std::milli>(a.at - round_start).count());
        round_start = a.at;
      }
      ++in_block;
    }
    return out;
  }

  void report() const {
    const Stats end = stats_ms(rounds_ms(Road::Endpoint));
    const Stats line = stats_ms(rounds_ms(Road::Line));
    const Stats raw = stats_ms(rounds_ms(Road::Raw));
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-20s %8d %6zu | %8.3f %8.3f | %8.3f %8.3f | %8.3f %8.3f | %6.2f %6.2f | %6.2f %6.2f\n",
                label_.c_str(), body_, std::min({end.count, line.count, raw.count}), end.median, end.p99, line.median,
                line.p99, raw.median, raw.p99, ratio(end.median, raw.median), ratio(end.p99, raw.p99),
                ratio(line.median, raw.median), ratio(line.p99, raw.p99));
    std::fflush(stdout);
  }

  std::vector<Arrival> arrivals_;
  std::string label_;
  int body_ = 0;
  int concurrency_ = 1;
  bool measured_ = false;
  int wrong_bodies_ = 0;
};

Recorder g_recorder;
int g_preflights = 0;

// --- the turns ---------------------------------------------------------------------

// One turn: the phase, whether it is measured (not the warm-up), the road
// and how many rounds.
struct Turn {
  int phase;
  bool measured;
  Road road;
  int rounds;
};

// The phase to run alone (--phase LABEL, for profiling one body size); all
// when empty.
std::string g_only_phase;

std::vector<Turn> schedule() {
  std::vector<Turn> turns;
  for (int i = 0; i < int(std::size(kPhases)); ++i) {
    const Phase& p = kPhases[i];
    if (!g_only_phase.empty() && g_only_phase != p.label) continue;
    for (Road road : kRoads) turns.push_back({i, false, road, kWarmUpRounds});
    for (int done = 0; done < p.rounds; done += p.block)
      for (Road road : kRoads) turns.push_back({i, true, road, p.block});
  }
  return turns;
}

// Hands the turns to the two pages in order: a page that asks for its next
// turn has finished the one before; it gets an answer when the next turn is
// one of its roads.
class Conductor {
 public:
  Conductor() : turns_(schedule()) {}

  // A page asks for a turn (its earlier turn, if any, is over).
  void ask(wv::Invoke& invoke) {
    const bool endpoint_page = invoke.webview_label == kEndpointWindow;
    auto& waiting = endpoint_page ? endpoint_page_ : line_page_;
    if (waiting_on_ == (endpoint_page ? Page::Endpoint : Page::Line)) {
      ++next_;
      waiting_on_ = Page::None;
    }
    waiting = std::move(invoke.responder);
    hand_out(invoke.app());
  }

 private:
  enum class Page { None, Endpoint, Line };

  void hand_out(const wv::App& app) {
    if (waiting_on_ != Page::None) return;
    if (next_ == turns_.size()) {
      if (!endpoint_page_.pending() || !line_page_.pending()) return;  // the other page is still busy
      g_recorder.finish();
      std::printf("(CORS preflights answered on the raw scheme: %d)\n", g_preflights);
      std::fflush(stdout);
      int status = 0;
      if (g_recorder.wrong_bodies() > 0) {
        std::fprintf(stderr, "weft_bench: %d calls arrived with a body of the wrong size\n", g_recorder.wrong_bodies());
        status = 1;
      }
      endpoint_page_.resolve(json{{"done", true}});
      line_page_.resolve(json{{"done", true}});
      app.request_exit(status);
      return;
    }
    const Turn& turn = turns_[next_];
    const Page owner = turn.road == Road::Line ? Page::Line : Page::Endpoint;
    wv::Responder& page = owner == Page::Line ? line_page_ : endpoint_page_;
    if (!page.pending()) return;  // that page has not asked yet
    if (next_ == 0 || turns_[next_ - 1].phase != turn.phase || turns_[next_ - 1].measured != turn.measured) {
      const Phase& p = kPhases[turn.phase];
      const int body = p.body < 0 ? 87392 : p.body;  // 64 KiB in base64 is 87,384 bytes, with the 8 around it
      g_recorder.start(turn.measured ? p.label : "warm-up", body, p.concurrency, turn.measured);
    }
    waiting_on_ = owner;
    page.resolve(json{{"phase", turn.phase}, {"road", road_name(turn.road)}, {"rounds", turn.rounds}});
  }

  std::vector<Turn> turns_;
  std::size_t next_ = 0;
  Page waiting_on_ = Page::None;
  wv::Responder endpoint_page_;
  wv::Responder line_page_;
};

// The raw road's handler: reads the body and answers the bytes, status and
// headers the invoke channel answers a command that resolves with null.
void on_raw_request(WebKitURISchemeRequest* request, gpointer) {
  const bool preflight = brimo::bench::is_preflight(request);
  if (preflight) {
    ++g_preflights;
  } else {
    std::size_t total = 0;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      char buffer[16384];
      for (gssize n; (n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0;) total += std::size_t(n);
      g_object_unref(body);
    }
    g_recorder.arrive(Road::Raw, total);
  }
  brimo::bench::answer_raw(request, preflight ? 204 : 200, preflight ? "" : "null");
}

// --- cold start -------------------------------------------------------------------

void say(const char* line) {
  (void)!write(STDOUT_FILENO, line, std::strlen(line));
}

void on_load_finished(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    say("loaded\n");
    std::_Exit(0);
  }
}

// Child: a weft app whose one window loads `address`.
int cold_weft(const std::string& address) {
  auto app = wv::AppBuilder()
                 .invoke_handler([](wv::Invoke&) { return false; })
                 .setup([address](wv::App& a) -> wv::Status {
                   auto w = wv::WindowBuilder(a, "main", wv::WebviewUrl::external(address)).inner_size(800, 600).build();
                   if (!w) return std::unexpected(w.error());
                   return w->with_webview([](WebKitWebView* view) {
                     g_signal_connect(view, "load-changed", G_CALLBACK(on_load_finished), nullptr);
                   });
                 })
                 .build(bench_context());
  if (!app) return 1;
  return app->run();
}

// Child: the least a GTK + WebKitGTK program does to show the same page.
int cold_raw(const std::string& address) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_finished), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_main();
  return 1;
}

// Runs this program in `mode`; milliseconds from the start to "loaded".
double time_child(const char* self, const char* mode, const std::string& address) {
  int out[2];
  if (pipe(out) != 0) return -1;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(self, self, mode, address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string got;
  char buf[256];
  while (got.find("loaded\n") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got.find("loaded\n") == std::string::npos ? -1 : ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--cold-weft") return cold_weft(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--cold-raw") return cold_raw(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--phase") g_only_phase = argv[2];

  // 1. Cold start, alternating the two programs (not when one phase runs alone).
  auto dir = std::filesystem::temp_directory_path() / ("weft-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "page.html") << page_text();
  }
  std::string page = "file://" + (dir / "page.html").string();
  std::vector<double> weft_ms, raw_ms;
  for (int i = 0; g_only_phase.empty() && i < kColdRuns; ++i) {
    double r = time_child(argv[0], "--cold-raw", page);
    double w = time_child(argv[0], "--cold-weft", page);
    if (r > 0) raw_ms.push_back(r);
    if (w > 0) weft_ms.push_back(w);
  }
  std::filesystem::remove_all(dir);
  if (g_only_phase.empty()) {
    std::printf("cold start to load-finished (median of %d): weft %.1f ms, bare GTK+WebKitGTK %.1f ms, ratio %.2f\n\n",
                kColdRuns, median(weft_ms), median(raw_ms), median(raw_ms) > 0 ? median(weft_ms) / median(raw_ms) : 0.0);
  }
  std::fflush(stdout);

  // 2. Invoke over the endpoint and over the message channel against a raw
  // POST of the same body, driven by the pages, in ms per call (per batch of 100).
  std::printf("round trip from the page: invoke of a command that resolves null over the endpoint and over\n"
              "the message channel, against a raw POST of the same body to a second custom scheme answered\n"
              "natively with the same bytes (ms per call; per batch of 100)\n");
  g_recorder.header();
  Conductor conductor;
  auto app = wv::AppBuilder()
                 .invoke_handler([&conductor](wv::Invoke& invoke) {
                   if (invoke.command == "bench_sink") {
                     // The body was {"d":"..."}: 8 bytes around the string.
                     const json* args = std::get_if<json>(&invoke.payload);
                     const json* d = args && args->is_object() && args->contains("d") ? &(*args)["d"] : nullptr;
                     const Road road = invoke.webview_label == kLineWindow ? Road::Line : Road::Endpoint;
                     g_recorder.arrive(road, d && d->is_string() ? d->get_ref<const std::string&>().size() + 8 : 0);
                     invoke.responder.resolve(nullptr);
                     return true;
                   }
                   if (invoke.command == "bench_turn") {
                     conductor.ask(invoke);
                     return true;
                   }
                   if (invoke.command == "bench_failed") {
                     const json& r = std::get<json>(invoke.payload);
                     std::fprintf(stderr, "weft_bench: the page in %s failed: %s\n", invoke.webview_label.c_str(),
                                  r.value("error", std::string("?")).c_str());
                     invoke.responder.resolve(nullptr);
                     invoke.app().request_exit(1);
                     return true;
                   }
                   return false;
                 })
                 .setup([](wv::App& a) -> wv::Status {
                   auto w = wv::WindowBuilder(a, kEndpointWindow, wv::WebviewUrl::app("bench.html")).inner_size(800, 600).build();
                   if (!w) return std::unexpected(w.error());
                   if (auto s = w->with_webview([](WebKitWebView* view) {
                         brimo::bench::register_raw_scheme(view, kRawScheme, on_raw_request);
                       });
                       !s)
                     return s;
                   auto line = wv::WindowBuilder(a, kLineWindow, wv::WebviewUrl::app("bench-line.html")).inner_size(800, 600).build();
                   if (!line) return std::unexpected(line.error());
                   return {};
                 })
                 .build(bench_context());
  if (!app) {
    std::fprintf(stderr, "weft_bench: %s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}
