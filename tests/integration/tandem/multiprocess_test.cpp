// Several processes on one sign-in directory: they take turns to read,
// rewrite and release the shared record under the device lock, as the shells
// do, and they race each other onto an abandoned lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

// --- racing onto an abandoned lock -------------------------------------------

constexpr int kRaceRounds = 300;
// Each racer tries for a little over one retry interval: long enough to
// meet the others at the abandoned file and once more after the first
// holder is gone, short enough for hundreds of rounds.
constexpr std::chrono::milliseconds kRaceTimeout{30};

// What a racer reports for one round.
enum Outcome : char { kHeld = 'h', kBusy = 'b', kOverlap = 'x', kFailed = 'e' };

// One round of one racer: wait for the start signal, try for the lock, and
// while holding it, hold the witness file too (created exclusively, so a
// second holder at the same time cannot create it).
char race_once(const std::filesystem::path& dir) {
  auto lock = DeviceLock::acquire(dir, kRaceTimeout);
  if (!lock) return lock.error().kind == brimo::tandem::LockError::Kind::Timeout ? kBusy : kFailed;
  const auto witness = dir / "holder";
  const int w = ::open(witness.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (w < 0) return kOverlap;
  ::close(w);
  ::usleep(1000);  // a moment in which a second holder would show
  ::unlink(witness.c_str());
  lock->release();
  return kHeld;
}

// Reads or writes exactly one byte; false when the other end is gone.
bool put(int fd, char c) { return ::write(fd, &c, 1) == 1; }
bool get(int fd, char& c) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

class AbandonedLockRace : public ::testing::TestWithParam<int> {};

TEST_P(AbandonedLockRace, NeverTwoHoldersAndEveryReleaseRemovesOnlyItsOwnFile) {
  const int racers = GetParam();
  std::string pattern = (std::filesystem::temp_directory_path() / "tandem-race-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const auto lock_file = dir / "device.lock";

  struct Racer {
    pid_t pid;
    int go;    // parent -> racer: one byte per round
    int done;  // racer -> parent: the round's outcome
  };
  std::vector<Racer> all;
  for (int i = 0; i < racers; ++i) {
    int go[2], done[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[0]);
      for (const Racer& r : all) {  // the pipes of the racers before this one
        ::close(r.go);
        ::close(r.done);
      }
      char c;
      while (get(go[0], c)) {
        if (!put(done[1], race_once(dir))) break;
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    all.push_back({pid, go[1], done[0]});
  }

  int overlaps = 0, failures = 0, rounds_without_holder = 0, leftovers = 0, held = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    // The lock file of a shell that died 25 s ago.
    {
      const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << "round " << round << ": a lock file was left behind";
      ASSERT_EQ(::write(fd, "99999\n", 6), 6);
      const auto old = std::chrono::system_clock::now() - std::chrono::seconds(25);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count();
      const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                 {ns / 1'000'000'000, ns % 1'000'000'000}};
      ASSERT_EQ(::futimens(fd, times), 0);
      ::close(fd);
    }
    for (const Racer& r : all) ASSERT_TRUE(put(r.go, 'g'));
    int holders = 0;
    for (const Racer& r : all) {
      char outcome = kFailed;
      ASSERT_TRUE(get(r.done, outcome)) << "a racer ended early";
      if (outcome == kHeld) ++holders;
      if (outcome == kOverlap) ++overlaps;
      if (outcome == kFailed) ++failures;
    }
    held += holders;
    if (holders == 0 && overlaps == 0) ++rounds_without_holder;
    // Every holder released its own file: nothing is left (an abandoned file
    // that nobody took over, or a file a release did not remove, would be).
    std::error_code ec;
    if (std::filesystem::exists(lock_file, ec)) {
      ++leftovers;
      std::filesystem::remove(lock_file, ec);
    }
    std::filesystem::remove(dir / "holder", ec);
  }
  for (const Racer& r : all) {
    ::close(r.go);
    ::close(r.done);
    int status = 0;
    ASSERT_EQ(::waitpid(r.pid, &status, 0), r.pid);
  }
  std::filesystem::remove_all(dir);
  std::printf("[race] %d racers, %d rounds: %d holds, %d overlaps, %d rounds without a holder, "
              "%d lock files left\n", racers, kRaceRounds, held, overlaps, rounds_without_holder,
              leftovers);
  EXPECT_EQ(overlaps, 0) << "two holders at once";
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(rounds_without_holder, 0) << "an abandoned lock that nobody took over";
  EXPECT_EQ(leftovers, 0);
}

INSTANTIATE_TEST_SUITE_P(Racers, AbandonedLockRace, ::testing::Values(2, 3, 8),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
