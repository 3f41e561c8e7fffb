/*
 * Derives a directory path for sign-in state from the environment and keeps a sign-out time there
 * as a small text file. Writing first reads the stored stamp and uses it as a floor for the new
 * one, then replaces the file with decimal milliseconds and a line feed; reading trims and parses
 * that text again. Failures are not reported to the caller: a read yields 0 and a write just
 * returns.
 */
#include "brimo/tandem/signin_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "brimo/os/paths.h"
#include "brimo/tandem/text.h"

namespace brimo::tandem {
namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  // An optional single sign, then one or more digits and nothing else.
  const bool plus = !s.empty() && s.front() == '+';
  // std::from_chars takes a minus but no plus, so the plus is dropped here. In "+-5" the minus
  // then counts as a non-digit and the text is refused.
  if (plus) s.remove_prefix(1);
  const bool minus = !plus && !s.empty() && s.front() == '-';
  const std::string_view digits = minus ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone can still exceed 64 bits; from_chars reports that through ec, and the result is
  // none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint32_t home_hash(std::string_view bytes) {
  std::uint32_t h = 0x84222325u;
  for (const char c : bytes) {
    h = (h ^ static_cast<unsigned char>(c)) * 0x1B3u;
  }
  return h;
}

std::filesystem::path signin_dir() {
  if (const auto dir = env("BRIMO_SIGNIN_DIR"); !dir.empty()) return std::filesystem::path(dir);
  const auto runtime = env("XDG_RUNTIME_DIR");
  const std::filesystem::path base =
      runtime.empty() ? os::temp_dir() : std::filesystem::path(runtime);
  const auto home = env("HOME");
  // An unset, empty or invalid HOME gives the hash of no bytes, so these cases share one directory
  // name.
  const std::uint32_t h = is_valid_utf8(home) ? home_hash(home) : home_hash({});
  char name[32];
  std::snprintf(name, sizeof name, "brimo-signin-%08x", static_cast<unsigned>(h));
  return base / name;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t read_signed_out_at(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kSignedOutAtName;
  // With O_NOFOLLOW a marker that is a symbolic link fails to open and reads as 0, like an absent
  // one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A marker is a few bytes; anything this long is not a time stamp.
    if (text.size() > 4096) {
      ::close(fd);
      return 0;
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return 0;
  return parse_i64(trim_unicode_ws(text)).value_or(0);
}

void write_signed_out_at(const std::filesystem::path& dir) {
  if (!os::ensure_private_dir(dir, os::ExistingMode::Keep)) return;
  const std::int64_t previous = read_signed_out_at(dir);
  // Stamps grow even when the clock is set back: with 5000 stored and a clock at 4000, 5001 is
  // written. The largest value is kept, since adding 1 would overflow.
  const std::int64_t stamp =
      previous == INT64_MAX ? previous : std::max(now_ms(), previous + 1);
  const std::string text = std::to_string(stamp) + "\n";
  const std::filesystem::path path = dir / kSignedOutAtName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace brimo::tandem
