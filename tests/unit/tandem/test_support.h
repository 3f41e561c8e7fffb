// Helpers of the sign-in library's unit tests.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "brimo/credstore/store.h"
#include "../support/test_support.h"

namespace tandem_test {

// The temporary folder and environment helpers every unit test shares.
using TempDir = brimo::testing::TempDir;
using ScopedEnv = brimo::testing::EnvVar;

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares must check for existence as well.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. Binary mode keeps bytes such as "\r\n" as given; a failed open is
// not reported, so the parent folder must exist.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the file's last-write time `offset` away from now (negative: past),
// without following a symbolic link.
inline void set_mtime(const std::filesystem::path& p, std::chrono::seconds offset) {
  const auto t = std::chrono::system_clock::now() + offset;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2];
  // Access and modification time both get the same value, split into whole seconds and the
  // remaining nanoseconds: 1.5 s becomes 1 and 500'000'000.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A credential store in memory; each operation can be made to fail.
class MemoryStore final : public brimo::credstore::Store {
 public:
  // Filled under the names that key() builds; a test that seeds or inspects it directly must use
  // the same form.
  std::map<std::string, std::string> items;
  bool fail_read = false, fail_write = false, fail_remove = false;
  int reads = 0, writes = 0, removes = 0;

 protected:
  std::expected<std::optional<std::string>, std::string> do_read(std::string_view s,
                                                                 std::string_view a) override {
    // Counted before the failure flag is looked at, here and in the other two operations, so
    // refused calls count too.
    ++reads;
    if (fail_read) return std::unexpected(std::string("read refused"));
    const auto it = items.find(key(s, a));
    // A missing entry is a success without a value, distinct from the error above.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> do_write(std::string_view s, std::string_view a,
                                            std::string_view secret) override {
    ++writes;
    // A refused write returns before the map is touched, so the earlier secret stays.
    if (fail_write) return std::unexpected(std::string("write refused"));
    items[key(s, a)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> do_remove(std::string_view s, std::string_view a) override {
    ++removes;
    if (fail_remove) return std::unexpected(std::string("delete refused"));
    // Erasing an absent key does nothing and still reports success.
    items.erase(key(s, a));
    return {};
  }

 private:
  // The second argument comes first: key("x", "y") is "y.x".
  static std::string key(std::string_view s, std::string_view a) {
    return std::string(a) + "." + std::string(s);
  }
};

}  // namespace tandem_test
