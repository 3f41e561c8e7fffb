// Throughput (base64 text per second) of the update chunk decoder next to
// coreutils `base64 -d`, on chunks of 1 MiB and 16 MiB of decoded data,
// measured in the same run on the same data. Prints MiB/s for both and the
// ratio (decoder / base64); the goal is a ratio of at least 1.0.
//
// base64 -d runs as a child process reading a file and writing to
// /dev/null; its start-up cost, measured on an empty input, is taken off
// so that the ratio compares decoding work.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "brimo/os/process.h"
#include "update.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + 4);
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

double best_seconds(int rounds, auto&& body) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double base64_seconds(const std::string& file, int rounds) {
  brimo::os::ProcessSpec proc{"sh", {"-c", "exec base64 -d \"$1\" >/dev/null", "sh", file}};
  proc.in = brimo::os::Stdio::Null;
  return best_seconds(rounds, [&] {
    auto done = brimo::os::run(proc);
    if (!done || !done->exited || done->status != 0) {
      std::fprintf(stderr, "update_bench: base64 -d failed\n");
      std::_Exit(EXIT_FAILURE);
    }
  });
}

}  // namespace

int main() {
  char dir_tmpl[] = "/tmp/brimo-update-bench-XXXXXX";
  if (!::mkdtemp(dir_tmpl)) return EXIT_FAILURE;
  const std::string dir = dir_tmpl;
  const std::string empty_file = dir + "/empty.b64";
  std::ofstream(empty_file).close();
  const double startup = base64_seconds(empty_file, 15);
  std::printf("base64 -d start-up (empty input): %.2f ms\n", startup * 1e3);
  std::printf("%-8s %14s %14s %14s %8s\n", "chunk", "decoder MiB/s", "base64 MiB/s", "(gross MiB/s)", "ratio");

  std::mt19937_64 rng(42);
  for (std::size_t mib : {1, 16}) {
    std::string raw(mib << 20, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    const std::string data = encode(raw);
    const std::string file = dir + "/chunk.b64";
    std::ofstream(file, std::ios::binary) << data;

    const int rounds = mib == 1 ? 50 : 10;
    std::size_t sink = 0;
    const double ours = best_seconds(rounds, [&] {
      auto out = brimo::update::decode_chunk(data);
      sink += out ? out->size() : 0;
    });
    if (sink == 0) return EXIT_FAILURE;
    const double theirs_gross = base64_seconds(file, rounds);
    const double theirs = std::max(theirs_gross - startup, 1e-9);
    const double mb = static_cast<double>(data.size()) / (1 << 20);
    std::printf("%-8s %14.0f %14.0f %14.0f %8.2f\n", (std::to_string(mib) + " MiB").c_str(), mb / ours,
                mb / theirs, mb / theirs_gross, theirs / ours);
  }
  std::remove(empty_file.c_str());
  std::remove((dir + "/chunk.b64").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
