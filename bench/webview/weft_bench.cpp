// Benchmarks of weft, each against a baseline measured in the same run:
//  1. invoke round trip of a no-op command from the page (10,000 calls, timed
//     in batches of 20 because the page's clock ticks in milliseconds; median
//     and p99 of the per-call times) next to a raw fetch of a static resource on the same
//     custom scheme (the channel's cost above WebKit's own scheme round trip);
//     then the same calls from a page whose Content-Security-Policy keeps it
//     off the endpoint, so they go over the message channel, next to the
//     endpoint's figures;
//  2. cold start to the first page's load-finished next to a minimal
//     GTK + WebKitGTK program that only loads the same page.
// Run under X (bench/webview/run.sh).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int kCalls = 10000;
constexpr int kColdRuns = 7;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>weft bench</title>@CSP@</head>
<body><p>weft bench</p><script>
(async () => {
  if (!window.__WEFT__ || !location.href.startsWith('weft:')) return;  // cold-start loads only
  const invoke = window.__WEFT__.core.invoke;
  const N = @CALLS@;
  const stats = (t) => { t.sort((a, b) => a - b); return {median: t[Math.floor(t.length / 2)], p99: t[Math.floor(t.length * 0.99)]}; };
  for (let i = 0; i < 200; ++i) { await invoke('bench_noop', {}); await (await fetch('/static.json')).text(); }
  // The page's clock ticks in whole milliseconds, so calls are timed in
  // batches of B and each batch gives one per-call time.
  const B = 20;
  const inv = [], raw = [];
  for (let i = 0; i < N / B; ++i) {
    const t0 = performance.now();
    for (let j = 0; j < B; ++j) await invoke('bench_noop', {});
    inv.push((performance.now() - t0) / B);
    const t1 = performance.now();
    for (let j = 0; j < B; ++j) await (await fetch('/static.json', {cache: 'no-store'})).text();
    raw.push((performance.now() - t1) / B);
  }
  await invoke('bench_report', {invoke: stats(inv), fetch: stats(raw), route: '@ROUTE@'});
})();
</script></body></html>)";

std::string bench_page(std::string_view route, std::string_view csp) {
  std::string page = kPage;
  auto fill = [&](std::string_view placeholder, std::string_view value) {
    page.replace(page.find(placeholder), placeholder.size(), value);
  };
  fill("@CALLS@", std::to_string(kCalls));
  fill("@ROUTE@", route);
  fill("@CSP@", csp);
  return page;
}

class BenchAssets final : public brimo::context::Assets {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/bench.html") return bench_page("endpoint", "");
    if (key == "/bench-line.html")
      return bench_page("line", R"(<meta http-equiv="Content-Security-Policy" content="connect-src 'self'">)");
    if (key == "/static.json") return std::string("null");
    return std::nullopt;
  }
  std::span<const brimo::context::StoredAsset> entries() const override { return {}; }
};

brimo::context::AppContext bench_context() {
  auto ctx = brimo::context::generate_context();
  ctx.assets = std::make_unique<BenchAssets>();
  auto& cap = ctx.authority.capability;
  std::vector<brimo::context::CommandEntry> allowed(cap.allowed_commands().begin(), cap.allowed_commands().end());
  const auto* model = cap.find_allowed("tts_stop");
  allowed.push_back({"bench_noop", model->grants});
  allowed.push_back({"bench_report", model->grants});
  cap = brimo::context::Capability(std::move(allowed), {}, cap.has_app_manifest());
  return ctx;
}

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
  auto start = std::chrono::steady_clock::now();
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
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
    std::ofstream(dir / "page.html") << bench_page("endpoint", "");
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
  std::printf("cold start to load-finished (median of %d): weft %.1f ms, bare GTK+WebKitGTK %.1f ms, ratio %.2f\n",
              kColdRuns, median(weft_ms), median(raw_ms), median(raw_ms) > 0 ? median(weft_ms) / median(raw_ms) : 0.0);
  std::fflush(stdout);

  // 2. Invoke round trip, measured by the page itself: over the endpoint,
  // then (the next page) over the message channel.
  static json endpoint;
  auto app = wv::AppBuilder()
                 .invoke_handler([](wv::Invoke& invoke) {
                   if (invoke.command == "bench_noop") {
                     invoke.responder.resolve(nullptr);
                     return true;
                   }
                   if (invoke.command == "bench_report") {
                     const json& r = std::get<json>(invoke.payload);
                     double im = r["invoke"]["median"], ip = r["invoke"]["p99"];
                     double fm = r["fetch"]["median"], fp = r["fetch"]["p99"];
                     invoke.responder.resolve(nullptr);
                     if (r["route"] == "endpoint") {
                       std::printf("invoke round trip of a no-op (%d calls, per call in batches of 20): median %.3f ms, p99 %.3f ms\n", kCalls, im, ip);
                       std::printf("raw fetch on the same custom scheme (%d calls, same batches): median %.3f ms, p99 %.3f ms\n", kCalls,
                                   fm, fp);
                       std::printf("ratio invoke/fetch: median %.2f, p99 %.2f\n", fm > 0 ? im / fm : 0.0,
                                   fp > 0 ? ip / fp : 0.0);
                       std::fflush(stdout);
                       endpoint = r["invoke"];
                       (void)invoke.window.navigate(std::string("weft://localhost/bench-line.html"));
                       return true;
                     }
                     double em = endpoint["median"], ep = endpoint["p99"];
                     std::printf("invoke over the message channel (a page whose policy blocks the endpoint, %d calls): median %.3f ms, p99 %.3f ms\n",
                                 kCalls, im, ip);
                     std::printf("ratio message channel/endpoint: median %.2f, p99 %.2f\n", em > 0 ? im / em : 0.0,
                                 ep > 0 ? ip / ep : 0.0);
                     std::fflush(stdout);
                     invoke.app().request_exit(0);
                     return true;
                   }
                   return false;
                 })
                 .setup([](wv::App& a) -> wv::Status {
                   auto w = wv::WindowBuilder(a, "main", wv::WebviewUrl::app("bench.html")).inner_size(800, 600).build();
                   if (!w) return std::unexpected(w.error());
                   return {};
                 })
                 .build(bench_context());
  if (!app) {
    std::fprintf(stderr, "weft_bench: %s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}
