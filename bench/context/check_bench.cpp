// The capability check against a baseline measured in the same run: one
// comparison of the command key with a stored key, the least any check by
// key can cost. Prints each check's time as a multiple of the baseline.
#include "brimo/context/app_context.h"
#include "brimo/settings.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using brimo::context::CallerOrigin;

const brimo::context::Capability& cap() {
  static const brimo::context::Capability c = brimo::context::app_capability();
  return c;
}

const CallerOrigin& panel() {
  static const CallerOrigin o{CallerOrigin::Kind::Remote, "https",
                              std::string(brimo::settings::kPanelHost)};
  return o;
}

void Baseline_KeyCompare(benchmark::State& state) {
  std::string stored = "plugin:window|inner_size";
  std::string_view key = "plugin:window|inner_size";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(stored);
    bool same = std::string_view(stored) == key;
    benchmark::DoNotOptimize(same);
  }
}

// The main window on the panel host, the common case.
void Check_PermittedMainOnPanel(benchmark::State& state) {
  std::string_view key = "plugin:window|inner_size";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    auto r = cap().check(key, "main", "main", panel());
    benchmark::DoNotOptimize(r);
  }
}

// A window on a deep subdomain that only the last grant admits.
void Check_PermittedLastGrant(benchmark::State& state) {
  const CallerOrigin o{CallerOrigin::Kind::Remote, "https",
                       "a.b." + std::string(brimo::settings::kServiceDomain)};
  std::string_view key = "brimo_window_ctl";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    auto r = cap().check(key, "private-1234", "private-1234", o);
    benchmark::DoNotOptimize(r);
  }
}

// A refused call: every grant is tried, then the refusal text is built.
void Check_RefusedBrimoGame(benchmark::State& state) {
  std::string_view key = "brimo_open_window";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    auto r = cap().check(key, "brimo-game", "brimo-game", panel());
    benchmark::DoNotOptimize(r);
  }
}

// The same refusal without the text.
void Permits_RefusedBrimoGame(benchmark::State& state) {
  std::string_view key = "brimo_open_window";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    bool ok = cap().permits(key, "brimo-game", "brimo-game", panel());
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(Baseline_KeyCompare);
BENCHMARK(Check_PermittedMainOnPanel);
BENCHMARK(Check_PermittedLastGrant);
BENCHMARK(Check_RefusedBrimoGame);
BENCHMARK(Permits_RefusedBrimoGame);

// Keeps the console output and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    const auto base = ns_.find("Baseline_KeyCompare");
    if (base == ns_.end() || base->second <= 0) return;
    std::printf("\nratio against Baseline_KeyCompare (%.2f ns):\n", base->second);
    for (const auto& [name, ns] : ns_)
      if (name != base->first) std::printf("  %-28s %8.2f ns  %6.1fx\n", name.c_str(), ns, ns / base->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
