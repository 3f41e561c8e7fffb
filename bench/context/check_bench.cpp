// The capability check against a baseline measured in the same run: one
// comparison of the command key with a stored key, the least any check by
// key can cost. Prints each check's time as a multiple of the baseline.
#include "brimo/context/app_context.h"
#include "brimo/settings.h"

#include <benchmark/benchmark.h>

#include "brimo/bench/ratio.h"

#include <string>

namespace {

using brimo::context::CallerOrigin;

const brimo::context::Capability& cap() {
  static const brimo::context::Capability c = brimo::context::app_capability();
  return c;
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

// One check of `key` from `window` (also the web view's label) at `origin`;
// with `text` the refusal text is built as the framework does.
void Check(benchmark::State& state, std::string_view key, std::string_view window,
           CallerOrigin origin, bool text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    if (text) {
      auto r = cap().check(key, window, window, origin);
      benchmark::DoNotOptimize(r);
    } else {
      bool ok = cap().permits(key, window, window, origin);
      benchmark::DoNotOptimize(ok);
    }
  }
}

CallerOrigin https(std::string host) { return {CallerOrigin::Kind::Remote, "https", std::move(host)}; }
const std::string kPanel(brimo::settings::kPanelHost);
const std::string kDeep = "a.b." + std::string(brimo::settings::kServiceDomain);

BENCHMARK(Baseline_KeyCompare);
// The main window on the panel host, the common case.
BENCHMARK_CAPTURE(Check, PermittedMainOnPanel, "plugin:window|inner_size", "main", https(kPanel), true);
// A deep subdomain that only the last grant admits, in the last window pattern.
BENCHMARK_CAPTURE(Check, PermittedLastGrant, "brimo_window_ctl", "private-1234", https(kDeep), true);
// A refused call: every grant is tried, then the refusal text is built.
BENCHMARK_CAPTURE(Check, RefusedBrimoGame, "brimo_open_window", "brimo-game", https(kPanel), true);
// The same refusal without the text.
BENCHMARK_CAPTURE(Check, RefusedBrimoGameNoText, "brimo_open_window", "brimo-game", https(kPanel), false);

}  // namespace

int main(int argc, char** argv) { return brimo::bench::run_with_ratios(argc, argv, "Baseline_KeyCompare"); }
