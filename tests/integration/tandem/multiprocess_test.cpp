// Several processes take turns on one sign-in directory: read, rewrite and
// release the shared record under the device lock, as the shells do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/record.h"

namespace {

using brimo::tandem::DeviceLock;
using brimo::tandem::SharedRecord;

constexpr int kProcesses = 8;
constexpr int kRounds = 200;

// A credential store in one file, written in small pieces so that a reader
// that does not hold the lock would see a torn text.
class FileStore final : public brimo::credstore::Store {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

 protected:
  std::expected<std::optional<std::string>, std::string> do_read(std::string_view,
                                                                 std::string_view) override {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return std::unexpected(std::string("open failed"));
    }
    std::string text;
    char buf[97];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return std::optional<std::string>(std::move(text));
  }
  std::expected<void, std::string> do_write(std::string_view, std::string_view,
                                            std::string_view secret) override {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("open failed"));
    for (std::size_t done = 0; done < secret.size();) {
      const std::size_t piece = std::min<std::size_t>(64, secret.size() - done);
      const ssize_t n = ::write(fd, secret.data() + done, piece);
      if (n <= 0) {
        ::close(fd);
        return std::unexpected(std::string("write failed"));
      }
      done += static_cast<std::size_t>(n);
      if (done % 256 == 0) sched_yield();
    }
    ::close(fd);
    return {};
  }
  std::expected<void, std::string> do_remove(std::string_view, std::string_view) override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(std::string("unlink failed"));
    }
    return {};
  }

 private:
  std::filesystem::path path_;
};

// A refresh token that carries the round counter, padded to ~1000 bytes.
std::string token_for(long count) {
  char head[32];
  std::snprintf(head, sizeof head, "count-%010ld-", count);
  return std::string(head) + std::string(1000, 'p');
}

long count_of(const SharedRecord& r) { return std::stol(r.refresh_token.substr(6, 10)); }

// Exit codes of a worker: 0 done, 10 lock failed, 11 two holders at once,
// 12 record missing or torn, 13 record write failed.
int worker(const std::filesystem::path& dir, int id) {
  FileStore store(dir / "record.json");
  const auto ids = brimo::tandem::store_ids();
  const auto witness = dir / "holder";
  std::minstd_rand rng(static_cast<unsigned>(id) * 7919u + 1u);
  for (int round = 0; round < kRounds; ++round) {
    auto lock = DeviceLock::acquire(dir, std::chrono::seconds(120));
    if (!lock) return 10;
    const int w = ::open(witness.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (w < 0) return 11;
    ::close(w);
    const auto loaded = brimo::tandem::load_record(ids, store);
    if (!loaded || !*loaded) return 12;
    const auto next = SharedRecord::create("worker-" + std::to_string(id), token_for(count_of(**loaded) + 1));
    if (!next || !brimo::tandem::store_record(ids, next->to_json(), store)) return 13;
    if (::unlink(witness.c_str()) != 0) return 11;
    lock->release();
    // Leave the others a moment to win the next round.
    ::usleep(static_cast<useconds_t>(rng() % 2000));
  }
  return 0;
}

TEST(DeviceLockProcesses, RecordIsNeverTornAndHoldersNeverOverlap) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandem-mp-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  FileStore store(dir / "record.json");
  const auto ids = brimo::tandem::store_ids();
  ASSERT_TRUE(brimo::tandem::store_record(ids, SharedRecord::create("start", token_for(0))->to_json(), store));

  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(worker(dir, i));
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "worker " << pid;
  }
  const auto final_record = brimo::tandem::load_record(ids, store);
  ASSERT_TRUE(final_record && *final_record);
  EXPECT_EQ(count_of(**final_record), kProcesses * kRounds);
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "holder"));
  std::filesystem::remove_all(dir);
}

}  // namespace
