// Runs the registered benchmarks, prints the usual console table, then each
// benchmark's time per iteration as a multiple of the baseline benchmark
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace brimo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string baseline) : baseline_(std::move(baseline)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }

  void PrintRatios(const char* unit_note = "") const {
    const auto base = ns_.find(baseline_);
    if (base == ns_.end() || base->second <= 0) return;
    std::printf("\n%sratio against %s (%.2f ns):\n", unit_note, baseline_.c_str(), base->second);
    for (const auto& [name, ns] : ns_)
      if (name != base->first) std::printf("  %-28s %10.2f ns  %6.1fx\n", name.c_str(), ns, ns / base->second);
  }

 private:
  std::string baseline_;
  std::map<std::string, double> ns_;
};

// main() of a benchmark program whose baseline is the benchmark `baseline`.
inline int run_with_ratios(int argc, char** argv, const std::string& baseline, const char* unit_note = "") {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(baseline);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(unit_note);
  benchmark::Shutdown();
  return 0;
}

}  // namespace brimo::bench
