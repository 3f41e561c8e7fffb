// The page-to-disk update at the web view's transport speed: a 16 MiB
// installer sent from a page in 64 KiB chunks, base64 in {"data":"..."}, the
// way the panel updates the shell:
//   update: brimo_update_begin, then brimo_update_chunk for each chunk, through
//           weft and the shell's own dispatcher and update commands (the
//           chunk decoded, appended to the installer in the private update
//           folder, the progress event sent to the page, which listens);
//   raw:    a POST of the same bodies to a second custom scheme whose native
//           handler reads the body, decodes the base64 between the known
//           {"data":" and "} with the same decoder and appends the bytes to
//           a file in the same folder (opened, written, closed per chunk),
//           answering the running count: WebKit's own transport of the same
//           chunks and the same disk work, without weft.
// Times are taken natively: per round of one road, the time between the
// arrivals of its first and last chunk at its handler is 255 whole chunk
// round trips. The roads take turns round by round (each going first in
// turn) after one warm-up round each. Every round's file is checked against
// the page's bytes, and the page's progress events against the chunks sent.
// Prints MiB/s and ms per chunk of each road (median round) and the ratio
// update/raw. Run under X (bench/update/run.sh).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "brimo/bench/raw_scheme.h"
#include "brimo/context/app_context.h"
#include "brimo/webview/weft.h"
#include "dispatcher.h"
#include "update.h"

namespace wv = brimo::webview;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 << 10;
constexpr std::size_t kChunks = 256;  // 16 MiB
constexpr std::size_t kTotal = kChunk * kChunks;
constexpr int kRounds = 10;  // measured rounds of each road, after one warm-up round each
constexpr const char* kRawScheme = "bench-raw";
constexpr const char* kInstaller = "bench-update.exe";
constexpr const char* kRawFile = "bench-raw.bin";
constexpr std::string_view kPrefix = R"({"data":")";
constexpr std::string_view kSuffix = R"("})";

// Byte i of the installer, on both sides.
unsigned char installer_byte(std::size_t i) { return static_cast<unsigned char>((i * 7919 + (i >> 13) * 31 + 13) & 255); }

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>update bench</title></head>
<body><p>update bench</p><script>
(async () => {
  const weft = window.__WEFT__;
  const invoke = weft.core.invoke;
  const CHUNK = @CHUNK@, CHUNKS = @CHUNKS@, ROUNDS = @ROUNDS@;
  try {
    // The installer's chunks as base64, and the bodies the update commands send.
    const chunks = [], bodies = [];
    for (let c = 0; c < CHUNKS; ++c) {
      const bytes = new Uint8Array(CHUNK);
      for (let j = 0; j < CHUNK; ++j) {
        const i = c * CHUNK + j;
        bytes[j] = (i * 7919 + Math.floor(i / 8192) * 31 + 13) & 255;
      }
      let s = '';
      for (let j = 0; j < CHUNK; j += 8192) s += String.fromCharCode.apply(null, bytes.subarray(j, j + 8192));
      chunks.push(btoa(s));
      bodies.push(JSON.stringify({data: chunks[c]}));
    }
    let events = 0, last = '';
    await weft.event.listen('brimo://update-progress', (e) => { ++events; last = JSON.stringify(e.payload); });
    const raw = (path, body) => fetch('bench-raw://localhost/' + path, {method: 'POST', body,
        headers: {'Content-Type': 'application/json'}})
      .then((r) => r.text().then((t) => { const v = JSON.parse(t); if (!r.ok) throw v; return v; }));
    const roads = {
      async update() {
        await invoke('brimo_update_begin', {filename: '@INSTALLER@', total: CHUNK * CHUNKS});
        for (let c = 0; c < CHUNKS; ++c) await invoke('brimo_update_chunk', {data: chunks[c]});
      },
      async raw() {
        await raw('begin', '{}');
        for (let c = 0; c < CHUNKS; ++c) await raw('chunk', bodies[c]);
      },
    };
    // Events and replies travel separately: the last event may come a
    // moment after the last reply.
    const settled = async () => {
      for (let i = 0; i < 5000 && events < CHUNKS; ++i) await new Promise((r) => setTimeout(r, 1));
    };
    for (let r = 0; r <= ROUNDS; ++r) {
      for (const road of r % 2 ? ['raw', 'update'] : ['update', 'raw']) {
        events = 0;
        await roads[road]();
        if (road === 'update') await settled();
        await invoke('bench_round', {road, warmUp: r === 0, events, last});
      }
    }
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
    if (key == "/update-bench.html") return page;
    return std::nullopt;
  }
  std::span<const brimo::context::StoredAsset> entries() const override { return {}; }
};

std::string page_text() {
  std::string page = kPage;
  auto fill = [&](std::string_view placeholder, const std::string& value) {
    page.replace(page.find(placeholder), placeholder.size(), value);
  };
  fill("@CHUNK@", std::to_string(kChunk));
  fill("@CHUNKS@", std::to_string(kChunks));
  fill("@ROUNDS@", std::to_string(kRounds));
  fill("@INSTALLER@", kInstaller);
  return page;
}

// The shell's own capability (the update commands from our own page in
// "main"), plus the benchmark's commands.
brimo::context::AppContext bench_context() {
  auto ctx = brimo::context::generate_context();
  auto assets = std::make_unique<BenchAssets>();
  assets->page = page_text();
  ctx.assets = std::move(assets);
  auto& cap = ctx.authority.capability;
  std::vector<brimo::context::CommandEntry> allowed(cap.allowed_commands().begin(), cap.allowed_commands().end());
  const auto* model = cap.find_allowed("tts_stop");
  for (const char* name : {"bench_round", "bench_done"}) allowed.push_back({name, model->grants});
  cap = brimo::context::Capability(std::move(allowed), {}, cap.has_app_manifest());
  return ctx;
}

// --- the two roads' rounds ------------------------------------------------------

enum Road { kUpdate, kRaw };

struct Bench {
  std::shared_ptr<brimo::update::DownloadSlot> slot;
  std::vector<Clock::time_point> arrivals[2];  // of the chunks of the round running
  std::vector<double> seconds[2];              // per measured round: first to last chunk
  std::string raw_body;                        // the raw handler's body buffer, kept
  std::filesystem::path raw_file;              // in the update folder, named at begin
  std::uint64_t raw_received = 0;
  int failures = 0;

  void fail(const std::string& what) {
    std::fprintf(stderr, "update_bench: %s\n", what.c_str());
    ++failures;
  }

  std::filesystem::path folder() {
    auto dir = brimo::update::update_folder(*slot);
    if (!dir) fail("no update folder: " + dir.error());
    return dir ? *dir : std::filesystem::path();
  }

  // The file a round wrote must be the page's installer.
  void check_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got.size() != kTotal) return fail(path.string() + " holds " + std::to_string(got.size()) + " bytes");
    for (std::size_t i = 0; i < kTotal; ++i)
      if (static_cast<unsigned char>(got[i]) != installer_byte(i)) return fail(path.string() + " differs at " + std::to_string(i));
  }

  void end_round(const json& args) {
    const bool update = args.value("road", "") == "update";
    const Road road = update ? kUpdate : kRaw;
    auto& arrived = arrivals[road];
    if (arrived.size() != kChunks) fail(std::to_string(arrived.size()) + " chunks arrived");
    if (update) {
      const std::string last = brimo::update::progress_payload(kTotal, kTotal, 100);
      if (args.value("events", 0) != int(kChunks) || args.value("last", "") != last)
        fail("progress events: " + args.dump());
      check_file(folder() / kInstaller);
    } else {
      check_file(folder() / kRawFile);
    }
    if (!args.value("warmUp", false) && arrived.size() == kChunks)
      seconds[road].push_back(std::chrono::duration<double>(arrived.back() - arrived.front()).count());
    arrived.clear();
  }

  void report() const {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double mib = double((kChunks - 1) * kChunk) / (1 << 20);
    const double update = median(seconds[kUpdate]), raw = median(seconds[kRaw]);
    std::printf("16 MiB from the page in 64 KiB base64 chunks, to disk (median of %d rounds each)\n", kRounds);
    std::printf("%-58s %9s %12s\n", "road", "MiB/s", "ms/chunk");
    std::printf("%-58s %9.1f %12.3f\n", "update commands (weft, dispatcher, decode, write, event)", mib / update,
                update * 1e3 / double(kChunks - 1));
    std::printf("%-58s %9.1f %12.3f\n", "raw POST of the same bodies (decode, write)", mib / raw,
                raw * 1e3 / double(kChunks - 1));
    std::printf("ratio update/raw (time): %.2f\n", raw > 0 ? update / raw : 0.0);
    std::fflush(stdout);
  }
};

Bench g_bench;

// The raw road: begin truncates the file; a chunk is read into one kept
// buffer, decoded and appended.
void on_raw_request(WebKitURISchemeRequest* request, gpointer) {
  const auto answer = brimo::bench::answer_raw;
  if (brimo::bench::is_preflight(request)) return answer(request, 204, "");
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/begin") {
    g_bench.raw_file = g_bench.folder() / kRawFile;
    const int fd = ::open(g_bench.raw_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    g_bench.raw_received = 0;
    return answer(request, fd >= 0 ? 200 : 400, fd >= 0 ? "null" : "\"cannot create\"");
  }
  g_bench.arrivals[kRaw].push_back(Clock::now());
  std::string& body = g_bench.raw_body;
  body.clear();
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    for (gssize n; (n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0;) body.append(buffer, std::size_t(n));
    g_object_unref(stream);
  }
  if (!body.starts_with(kPrefix) || !body.ends_with(kSuffix)) return answer(request, 400, "\"bad body\"");
  const auto bytes = brimo::update::decode_chunk(
      std::string_view(body).substr(kPrefix.size(), body.size() - kPrefix.size() - kSuffix.size()));
  if (!bytes) return answer(request, 400, "\"bad base64\"");
  const int fd = ::open(g_bench.raw_file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, bytes->data(), bytes->size()) == ssize_t(bytes->size());
  if (fd >= 0) ::close(fd);
  if (!written) return answer(request, 400, "\"cannot write\"");
  g_bench.raw_received += bytes->size();
  answer(request, 200, std::to_string(g_bench.raw_received));
}

}  // namespace

int main() {
  auto app = wv::AppBuilder()
                 .invoke_handler([](wv::Invoke& invoke) {
                   if (invoke.command == "brimo_update_chunk") g_bench.arrivals[kUpdate].push_back(Clock::now());
                   if (invoke.command == "bench_round") {
                     g_bench.end_round(std::get<json>(invoke.payload));
                     invoke.responder.resolve(nullptr);
                     return true;
                   }
                   if (invoke.command == "bench_done") {
                     const json& r = std::get<json>(invoke.payload);
                     if (r.contains("error")) g_bench.fail("the page failed: " + r["error"].dump());
                     if (!g_bench.failures) g_bench.report();
                     invoke.responder.resolve(nullptr);
                     std::error_code ignored;
                     std::filesystem::remove(g_bench.folder() / kInstaller, ignored);
                     std::filesystem::remove(g_bench.folder() / kRawFile, ignored);
                     invoke.app().request_exit(g_bench.failures ? 1 : 0);
                     return true;
                   }
                   return brimo::shell::dispatch_command(invoke);
                 })
                 .setup([](wv::App& a) -> wv::Status {
                   g_bench.slot = std::make_shared<brimo::update::DownloadSlot>();
                   a.manage(g_bench.slot);
                   auto w = wv::WindowBuilder(a, "main", wv::WebviewUrl::app("update-bench.html")).inner_size(800, 600).build();
                   if (!w) return std::unexpected(w.error());
                   return w->with_webview([](WebKitWebView* view) {
                     brimo::bench::register_raw_scheme(view, kRawScheme, on_raw_request);
                   });
                 })
                 .build(bench_context());
  if (!app) {
    std::fprintf(stderr, "update_bench: %s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}
