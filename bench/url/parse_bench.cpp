// URL parser throughput. Each input set has its own floor, "<set>/Copy", which
// only makes one std::string per input of that set (what any parser must at
// least do); every other benchmark of the set runs over the same inputs and is
// reported as a multiple of that floor, measured in the same run.
//
//   Panel/...     typical panel and service addresses (ASCII hosts)
//   NonAscii/...  internationalized hosts that go through domain-to-ASCII
//   Relative/...  references resolved against the panel address
//   Access/...    what an access check reads from an already parsed address
#include "brimo/url/url.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Inputs = std::vector<std::string_view>;

const Inputs kPanel = {
    "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13",
    "https://app.brimo.example/",
    "https://app.brimo.example/app/vendra/settings/account#security",
    "https://play.brimo.example/app/games?lang=fa&session=3f9c2d0e-77aa-4c1b-9d2e-0b8f6a1c2d3e",
    "https://brimo.example/api/sso/session?next=%2Fapp%2Fvendra&state=abc123",
    "HTTPS://APP.Brimo.Example:443/app/vendra/../vendra/./orders?id=42",
    "https://panel.brimo.test:8443/app/browser?url=https%3A%2F%2Fexample.org%2F",
    "https://127.0.0.1:9443/app/vendra?standalone=1",
    "https://[::1]:9443/app/vendra",
    "https://cdn.brimo.example/static/js/main.4f3a9c.chunk.js",
    "https://app.brimo.example/app/vendra?standalone=1&sv=1.1.0.13&ticket=xxxxxxxx#/home",
    "http://localhost:3000/app/vendra",
};

// Hosts every domain-to-ASCII implementation accepts, so all versions of the
// parser do the same work on them.
const Inputs kNonAscii = {
    "https://bücher.example/app/vendra",
    "https://пример.испытание/",
    "https://例え.テスト/path?q=1",
    "https://faß.de/",
    "https://مثال.آزمایشی/app",
    "https://xn--bcher-kva.example/",
    "https://ελληνικά.gr/index.html",
    "https://ÉCOLE.Example.fr/",
};

const Inputs kRelative = {"/app/vendra/settings", "../games?x=1", "#top",
                          "//play.brimo.example/app/games", "orders/42"};

std::int64_t bytes_of(const Inputs& inputs) {
  std::int64_t n = 0;
  for (auto s : inputs) n += static_cast<std::int64_t>(s.size());
  return n;
}

const brimo::url::Url& panel_base() {
  static const auto base = brimo::url::parse(kPanel[0]);
  return *base;
}

// Every input must parse, or the figures would compare different work.
void require_all_parse(const char* set, const Inputs& inputs, const brimo::url::Url* base) {
  for (auto s : inputs) {
    if (!brimo::url::parse(s, base)) {
      std::fprintf(stderr, "url_bench: %s input does not parse: %.*s\n", set,
                   static_cast<int>(s.size()), s.data());
      std::exit(1);
    }
  }
}

void Copy(benchmark::State& state, const Inputs* inputs) {
  for (auto _ : state) {
    for (auto s : *inputs) {
      std::string copy(s);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(*inputs));
}

void Parse(benchmark::State& state, const Inputs* inputs, const brimo::url::Url* base) {
  for (auto _ : state) {
    for (auto s : *inputs) {
      auto url = brimo::url::parse(s, base);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(*inputs));
}

void ParseAndHref(benchmark::State& state, const Inputs* inputs, const brimo::url::Url* base) {
  for (auto _ : state) {
    for (auto s : *inputs) {
      const auto url = brimo::url::parse(s, base);
      const auto& href = url->href();
      benchmark::DoNotOptimize(href.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(*inputs));
}

// The reads of an access check on addresses parsed once: href, host and
// origin of each.
void Getters(benchmark::State& state, const Inputs* inputs) {
  std::vector<brimo::url::Url> parsed;
  for (auto s : *inputs) parsed.push_back(*brimo::url::parse(s));
  for (auto _ : state) {
    for (const auto& url : parsed) {
      const auto& href = url.href();
      const auto& host = url.hostname();
      const auto& origin = url.origin();
      benchmark::DoNotOptimize(href.data());
      benchmark::DoNotOptimize(host.data());
      benchmark::DoNotOptimize(origin.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(*inputs));
}

// Prints the console table, then each benchmark as a multiple of its set's
// "Copy" floor.
class SetRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median of the repetitions counts.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_.emplace(r.run_name.str(), r.GetAdjustedRealTime());
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
  }

  void PrintRatios() const {
    std::printf("\nratio against the same set's Copy floor, same run:\n");
    for (const auto& [name, ns] : ns_) {
      const auto slash = name.find('/');
      const std::string set = name.substr(0, slash);
      const auto floor = ns_.find(set + "/Copy");
      if (floor == ns_.end() || floor->first == name || floor->second <= 0) continue;
      std::printf("  %-22s %10.2f ns  %6.1fx  (floor %.2f ns)\n", name.c_str(), ns,
                  ns / floor->second, floor->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  const brimo::url::Url* base = &panel_base();
  require_all_parse("Panel", kPanel, nullptr);
  require_all_parse("NonAscii", kNonAscii, nullptr);
  require_all_parse("Relative", kRelative, base);

  benchmark::RegisterBenchmark("Panel/Copy", Copy, &kPanel);
  benchmark::RegisterBenchmark("Panel/Parse", Parse, &kPanel, nullptr);
  benchmark::RegisterBenchmark("Panel/ParseAndHref", ParseAndHref, &kPanel, nullptr);
  benchmark::RegisterBenchmark("NonAscii/Copy", Copy, &kNonAscii);
  benchmark::RegisterBenchmark("NonAscii/Parse", Parse, &kNonAscii, nullptr);
  benchmark::RegisterBenchmark("NonAscii/ParseAndHref", ParseAndHref, &kNonAscii, nullptr);
  benchmark::RegisterBenchmark("Relative/Copy", Copy, &kRelative);
  benchmark::RegisterBenchmark("Relative/Parse", Parse, &kRelative, base);
  benchmark::RegisterBenchmark("Access/Copy", Copy, &kPanel);
  benchmark::RegisterBenchmark("Access/Getters", Getters, &kPanel);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SetRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
