// Benchmarks of weft, each against a baseline measured in the same run:
//  1. cold start to the first page's load-finished next to a minimal
//     GTK + WebKitGTK program that only loads the same page;
//  2. the invoke round trip from the page next to a raw POST of the same
//     body to a second custom scheme that this program registers itself and
//     answers natively with the same bytes as the invoke's reply ("null",
//     same status and headers), without parsing anything: what is left is
//     WebKit's own transport of the request and the answer. The page sends
//     both with the same headers; the invoke serializes its arguments on
//     each call (that is part of its road), the raw POST sends the finished
//     text. Bodies of 10 B, 10 KiB, 87 KiB (one update chunk: 64 KiB
//     base64-encoded) and 1 MiB, one call at a time, and batches of 100
//     concurrent calls of 10 B.
//
// Times are taken natively, not with the page's clock (which ticks in whole
// milliseconds): one call at a time, the time between two successive
// arrivals of the same road at its handler is one whole round trip (reply,
// page, next request); for the batches, the time between the first arrivals
// of two successive batches. The two roads take turns in blocks, so a change
// in the machine's load meets both alike; intervals that span two blocks are
// not counted. Prints the median and p99 of each and the ratios invoke/raw.
// Run under X (bench/webview/run.sh).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "brimo/context/app_context.h"
#include "brimo/webview/weft.h"

namespace wv = brimo::webview;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kColdRuns = 7;
constexpr const char* kRawScheme = "bench-raw";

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
    {"10 B", 10, 1, 4000, 50},
    {"10 KiB", 10 << 10, 1, 2000, 50},
    {"87 KiB (one chunk)", -1, 1, 1000, 25},  // -1: the base64 text of 64 KiB
    {"1 MiB", 1 << 20, 1, 300, 15},
    {"10 B, 100 at once", 10, 100, 100, 10},
};

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>weft bench</title></head>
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
  const round = async (road, args, text, k) => {
    if (k === 1) return road === 'invoke' ? invoke('bench_sink', args) : raw(text);
    const calls = [];
    for (let i = 0; i < k; ++i) calls.push(road === 'invoke' ? invoke('bench_sink', args) : raw(text));
    return Promise.all(calls);
  };
  try {
    for (const p of phases) {
      // {"d":"..."}: 8 bytes around the string.
      const args = {d: p.body < 0 ? b64(64 * 1024) : filler(p.body - 8)};
      const text = JSON.stringify(args);
      await invoke('bench_phase', {label: 'warm-up', body: text.length, concurrency: p.concurrency});
      for (let i = 0; i < 20; ++i) { await round('invoke', args, text, p.concurrency); await round('raw', args, text, p.concurrency); }
      await invoke('bench_phase', {label: p.label, body: text.length, concurrency: p.concurrency});
      for (let done = 0; done < p.rounds; done += p.block)
        for (const road of ['invoke', 'raw'])
          for (let i = 0; i < p.block; ++i) await round(road, args, text, p.concurrency);
    }
    await invoke('bench_phase', {label: 'end'});
    await invoke('bench_done', {});
  } catch (e) {
    await invoke('bench_done', {error: String(e)});
  }
})();
</script></body></html>)";

class BenchAssets final : public brimo::context::Assets {
 public:
  std::string page;
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/bench.html") return page;
    return std::nullopt;
  }
  std::span<const brimo::context::StoredAsset> entries() const override { return {}; }
};

std::string page_text() {
  json phases = json::array();
  for (const Phase& p : kPhases)
    phases.push_back({{"label", p.label}, {"body", p.body}, {"concurrency", p.concurrency}, {"rounds", p.rounds},
                      {"block", p.block}});
  std::string page = kPage;
  page.replace(page.find("@PHASES@"), 8, phases.dump());
  return page;
}

brimo::context::AppContext bench_context() {
  auto ctx = brimo::context::generate_context();
  auto assets = std::make_unique<BenchAssets>();
  assets->page = page_text();
  ctx.assets = std::move(assets);
  auto& cap = ctx.authority.capability;
  std::vector<brimo::context::CommandEntry> allowed(cap.allowed_commands().begin(), cap.allowed_commands().end());
  const auto* model = cap.find_allowed("tts_stop");
  for (const char* name : {"bench_sink", "bench_phase", "bench_done"}) allowed.push_back({name, model->grants});
  cap = brimo::context::Capability(std::move(allowed), {}, cap.has_app_manifest());
  return ctx;
}

// --- timing of the two roads ---------------------------------------------------

enum class Road { Invoke, Raw };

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

  // Ends the phase running (if any) and starts the next one.
  void next_phase(const json& info) {
    if (label_ != "warm-up" && !label_.empty()) report();
    arrivals_.clear();
    label_ = info.value("label", "");
    body_ = info.value("body", 0);
    concurrency_ = info.value("concurrency", 1);
    arrivals_.reserve(20000);
  }

  void header() const {
    std::printf("%-20s %9s %7s  %9s %9s  %9s %9s  %7s %7s\n", "body", "bytes", "rounds", "invoke", "p99", "raw",
                "p99", "ratio", "p99");
    std::printf("%-20s %9s %7s  %9s %9s  %9s %9s  %7s %7s\n", "", "", "", "median ms", "ms", "median ms", "ms",
                "median", "ratio");
  }

 private:
  // Rounds of one road: intervals between the first arrivals of successive
  // rounds (every arrival when one call goes at a time) within one block.
  std::vector<double> rounds_ms(Road road) const {
    std::vector<double> out;
    std::size_t in_block = 0;  // arrivals so far in the current block of this road
    Clock::time_point round_start{};
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
      if (arrivals_[i].road != road) {
        in_block = 0;
        continue;
      }
      if (in_block % static_cast<std::size_t>(concurrency_) == 0) {
        if (in_block > 0) out.push_back(std::chrono::duration<double, std::milli>(arrivals_[i].at - round_start).count());
        round_start = arrivals_[i].at;
      }
      ++in_block;
    }
    return out;
  }

  void report() const {
    const Stats inv = stats_ms(rounds_ms(Road::Invoke));
    const Stats raw = stats_ms(rounds_ms(Road::Raw));
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-20s %9d %7zu  %9.3f %9.3f  %9.3f %9.3f  %7.2f %7.2f\n", label_.c_str(), body_,
                std::min(inv.count, raw.count), inv.median, inv.p99, raw.median, raw.p99, ratio(inv.median, raw.median),
                ratio(inv.p99, raw.p99));
    std::fflush(stdout);
  }

  std::vector<Arrival> arrivals_;
  std::string label_;
  int body_ = 0;
  int concurrency_ = 1;
  int wrong_bodies_ = 0;
};

Recorder g_recorder;
int g_preflights = 0;

// The raw road's handler: reads the body and answers the bytes, status and
// headers the invoke channel answers a command that resolves with null.
void on_raw_request(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const bool preflight = method && std::strcmp(method, "OPTIONS") == 0;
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
  const std::string_view answer = preflight ? "" : "null";
  char* copy = static_cast<char*>(g_malloc(answer.size() + 1));
  std::memcpy(copy, answer.data(), answer.size());
  copy[answer.size()] = '\0';
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, gssize(answer.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(answer.size()));
  webkit_uri_scheme_response_set_status(response, preflight ? 204 : 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin && *origin) soup_message_headers_append(out, "Access-Control-Allow-Origin", origin);
  soup_message_headers_append(out, "Content-Type", "application/json");
  soup_message_headers_append(out, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Registers the raw road on the web view's context as the framework
// registers its own channel: secure and CORS-enabled.
void register_raw_scheme(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  webkit_web_context_register_uri_scheme(context, kRawScheme, on_raw_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kRawScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kRawScheme);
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

  // 1. Cold start, alternating the two programs.
  auto dir = std::filesystem::temp_directory_path() / ("weft-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "page.html") << page_text();
  }
  std::string page = "file://" + (dir / "page.html").string();
  std::vector<double> weft_ms, raw_ms;
  for (int i = 0; i < kColdRuns; ++i) {
    double r = time_child(argv[0], "--cold-raw", page);
    double w = time_child(argv[0], "--cold-weft", page);
    if (r > 0) raw_ms.push_back(r);
    if (w > 0) weft_ms.push_back(w);
  }
  std::filesystem::remove_all(dir);
  std::printf("cold start to load-finished (median of %d): weft %.1f ms, bare GTK+WebKitGTK %.1f ms, ratio %.2f\n\n",
              kColdRuns, median(weft_ms), median(raw_ms), median(raw_ms) > 0 ? median(weft_ms) / median(raw_ms) : 0.0);
  std::fflush(stdout);

  // 2. Invoke against a raw POST of the same body, driven by the page.
  std::printf("round trip from the page: invoke of a command that resolves null, against a raw POST of the same\n"
              "body to a second custom scheme answered natively with the same bytes (per call; per batch of 100)\n");
  g_recorder.header();
  int status = 0;
  auto app = wv::AppBuilder()
                 .invoke_handler([&status](wv::Invoke& invoke) {
                   if (invoke.command == "bench_sink") {
                     // The body was {"d":"..."}: 8 bytes around the string.
                     const json* args = std::get_if<json>(&invoke.payload);
                     const json* d = args && args->is_object() && args->contains("d") ? &(*args)["d"] : nullptr;
                     g_recorder.arrive(Road::Invoke, d && d->is_string() ? d->get_ref<const std::string&>().size() + 8 : 0);
                     invoke.responder.resolve(nullptr);
                     return true;
                   }
                   if (invoke.command == "bench_phase") {
                     g_recorder.next_phase(std::get<json>(invoke.payload));
                     invoke.responder.resolve(nullptr);
                     return true;
                   }
                   if (invoke.command == "bench_done") {
                     const json& r = std::get<json>(invoke.payload);
                     if (r.contains("error")) {
                       std::fprintf(stderr, "weft_bench: the page failed: %s\n", r["error"].dump().c_str());
                       status = 1;
                     }
                     std::printf("(CORS preflights answered on the raw scheme: %d)\n", g_preflights);
                     if (g_recorder.wrong_bodies() > 0) {
                       std::fprintf(stderr, "weft_bench: %d calls arrived with a body of the wrong size\n",
                                    g_recorder.wrong_bodies());
                       status = 1;
                     }
                     std::fflush(stdout);
                     invoke.responder.resolve(nullptr);
                     invoke.app().request_exit(status);
                     return true;
                   }
                   return false;
                 })
                 .setup([](wv::App& a) -> wv::Status {
                   auto w = wv::WindowBuilder(a, "main", wv::WebviewUrl::app("bench.html")).inner_size(800, 600).build();
                   if (!w) return std::unexpected(w.error());
                   return w->with_webview(register_raw_scheme);
                 })
                 .build(bench_context());
  if (!app) {
    std::fprintf(stderr, "weft_bench: %s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}
