// Throughput of the update chunk decoder next to two well-kept in-process
// base64 decoders, OpenSSL's EVP_DecodeBlock and GLib's g_base64_decode, on
// the same padded base64 text (what a page's btoa() gives): one update chunk
// (64 KiB of data, 87,384 bytes of text), 1 MiB and 16 MiB of data. Each call makes
// a new buffer of decoded bytes, as the chunk command needs one; the three
// take turns round by round (each going first in turn, so none always
// meets a cold allocator) so that a change in the machine's load meets all
// of them alike. Prints the MiB/s of base64 text of each in its best round
// and the ratios (other decoder's time / ours: above 1.0, ours is faster).
// Every output is checked against the original bytes first.
// Built, not run by the tests: build/bench/update/update_bench
#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "update.h"

namespace {

using Clock = std::chrono::steady_clock;

// Standard alphabet with '=' padding.
std::string encode(const std::string& bytes) {
  std::string out(static_cast<std::size_t>(4 * ((bytes.size() + 2) / 3)), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Each decoder makes a new buffer of the decoded bytes in its own way and
// gives back their count; `check`, when given, gets a copy of them (outside
// the timing).
std::size_t decode_ours(std::string_view text, std::string* check) {
  const auto out = brimo::update::decode_chunk(text);
  if (!out) return 0;
  if (check) *check = *out;
  return out->size();
}

std::size_t decode_openssl(std::string_view text, std::string* check) {
  // EVP_DecodeBlock writes three bytes for every group of four, padding
  // included: the padding's zero bytes are taken off again.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return 0;
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  if (check) *check = out;
  return out.size();
}

std::size_t decode_glib(std::string_view text, std::string* check) {
  // g_base64_decode wants a NUL-terminated string; the text is one (a
  // std::string's data).
  gsize n = 0;
  guchar* bytes = g_base64_decode(text.data(), &n);
  if (check) check->assign(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return n;
}

struct Decoder {
  const char* name;
  std::size_t (*decode)(std::string_view, std::string*);
  std::vector<double> seconds;
};

// The least disturbed round: load on the machine only ever adds time.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main() {
  std::vector<Decoder> decoders = {
      {"ours", decode_ours, {}}, {"EVP_DecodeBlock", decode_openssl, {}}, {"g_base64_decode", decode_glib, {}}};
  std::printf("base64 text decoded per second (best round); ratio = other's time / ours\n");
  std::printf("%-20s %8s %12s %16s %16s %9s %9s\n", "data (text)", "rounds", "ours MiB/s", "OpenSSL MiB/s",
              "GLib MiB/s", "/OpenSSL", "/GLib");

  std::mt19937_64 rng(42);
  struct Size {
    std::size_t bytes;
    int rounds;
  };
  for (const Size size : {Size{64 << 10, 3000}, Size{1 << 20, 300}, Size{16 << 20, 30}}) {
    std::string raw(size.bytes, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    const std::string text = encode(raw);
    for (Decoder& d : decoders) {
      std::string check;
      if (d.decode(text, &check) != raw.size() || check != raw) {
        std::fprintf(stderr, "update_bench: %s decodes the text wrongly\n", d.name);
        return EXIT_FAILURE;
      }
      d.seconds.clear();
    }
    std::size_t sink = 0;
    for (int round = 0; round < size.rounds; ++round) {
      for (std::size_t k = 0; k < decoders.size(); ++k) {
        Decoder& d = decoders[(round + k) % decoders.size()];
        const auto t0 = Clock::now();
        sink += d.decode(text, nullptr);
        d.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
    }
    if (sink == 0) return EXIT_FAILURE;
    const double mib = static_cast<double>(text.size()) / (1 << 20);
    const double ours = best(decoders[0].seconds), openssl = best(decoders[1].seconds),
                 glib = best(decoders[2].seconds);
    char label[64];
    std::snprintf(label, sizeof label, "%zu KiB (%zu KiB)", size.bytes >> 10, text.size() >> 10);
    std::printf("%-20s %8d %12.0f %16.0f %16.0f %9.2f %9.2f\n", label, size.rounds, mib / ours, mib / openssl,
                mib / glib, openssl / ours, glib / ours);
  }
  return 0;
}
