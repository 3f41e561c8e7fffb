// Parse throughput on typical panel addresses, against a floor that only
// copies the same strings.
#include "brimo/url/url.h"

#include <benchmark/benchmark.h>

#include "brimo/bench/ratio.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

const std::vector<std::string_view> kAddresses = {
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

std::size_t total_bytes() {
  std::size_t n = 0;
  for (auto a : kAddresses) n += a.size();
  return n;
}

// The floor: one string made per address, as any parser must at least do.
void Baseline_CopyStrings(benchmark::State& state) {
  for (auto _ : state) {
    for (auto a : kAddresses) {
      std::string copy(a);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void Parse(benchmark::State& state) {
  for (auto _ : state) {
    for (auto a : kAddresses) {
      auto url = brimo::url::parse(a);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void ParseAndHref(benchmark::State& state) {
  for (auto _ : state) {
    for (auto a : kAddresses) {
      auto href = brimo::url::parse(a)->href();
      benchmark::DoNotOptimize(href.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void ParseRelative(benchmark::State& state) {
  const auto base = brimo::url::parse(kAddresses[0]);
  const std::vector<std::string_view> refs = {"/app/vendra/settings", "../games?x=1", "#top",
                                              "//play.brimo.example/app/games", "orders/42"};
  std::size_t bytes = 0;
  for (auto r : refs) bytes += r.size();
  for (auto _ : state) {
    for (auto r : refs) {
      auto url = brimo::url::parse(r, &*base);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(Baseline_CopyStrings);
BENCHMARK(Parse);
BENCHMARK(ParseAndHref);
BENCHMARK(ParseRelative);

}  // namespace

int main(int argc, char** argv) {
  const std::string note = std::to_string(kAddresses.size()) + " addresses per iteration; ";
  return brimo::bench::run_with_ratios(argc, argv, "Baseline_CopyStrings", note.c_str());
}
