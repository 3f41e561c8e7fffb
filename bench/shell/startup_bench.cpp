// Cold start of the shell: from starting the process to the main page's load
// event, reported by the page to the loopback fixture service. The baseline
// is a bare GTK + WebKitGTK program that only loads the same page. Each run
// starts with empty web data and cache folders. Runs inside the end-to-end
// sandbox (bench/shell/run.sh); prints the medians and their ratio.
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

using namespace std::chrono_literals;
using brimo::e2e::Env;
using brimo::e2e::Fixture;
using brimo::e2e::Process;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  Env env;
};

struct Timing {
  double first_request = 0;  // the panel page requested
  double loaded = 0;         // the page's load event reported
};

std::optional<Timing> one_run(Fixture& service, const Program& program, int run) {
  const std::filesystem::path base = std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                                     ("bench-" + program.name + "-" + std::to_string(run));
  std::filesystem::create_directories(base / "data");
  std::filesystem::create_directories(base / "cache");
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
  auto request = service.wait_request("/app/vendra", 120s, gone);
  auto loaded = service.wait_report("loaded", 120s, gone);
  if (!request || !loaded) {
    std::fprintf(stderr, "%s: no page load (run %d)\nstderr:\n%s\n", program.name.c_str(), run,
                 process->err().c_str());
    return std::nullopt;
  }
  auto reports = service.reports("loaded");
  Timing t;
  t.first_request = Ms(request->time - start).count();
  t.loaded = Ms(reports.back().time - start).count();
  process->terminate(5s);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
      {"mini-browser", SHELL_BENCH_MINI_BROWSER, {panel}, {}},
      {"brimo-vendra", SHELL_BENCH_SHELL, {}, {{"BRIMO_SHARED_SIGNIN", "0"}}},
      {"brimo-vendra+signin", SHELL_BENCH_SHELL, {}, {}},
  };
  std::vector<std::vector<Timing>> all(programs.size());
  // Interleaved, so a change in the machine's load affects every program alike.
  for (int run = 0; run < runs; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      auto t = one_run(service, programs[p], run);
      if (!t) return 1;
      all[p].push_back(*t);
    }
  }

  std::printf("cold start to the panel page's load event, median of %d runs\n", runs);
  std::printf("%-22s %14s %14s %10s\n", "program", "request (ms)", "loaded (ms)", "ratio");
  double baseline = 0;
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> requests, loads;
    for (const auto& t : all[p]) {
      requests.push_back(t.first_request);
      loads.push_back(t.loaded);
    }
    const double loaded = median(loads);
    if (p == 0) baseline = loaded;
    std::printf("%-22s %14.1f %14.1f %9.2fx\n", programs[p].name.c_str(), median(requests), loaded,
                loaded / baseline);
  }
  return 0;
}
