/*
 * Tests DeviceLock on real directories: taking the lock, waiting for it, taking over an abandoned
 * file and releasing. Each test arranges the directory or the file device.lock, calls acquire with
 * a timeout, and checks the guard or the error kind along with the file's text, since a lock that
 * was not obtained must leave the other holder's file as it was. Timeout means that the name
 * stayed taken, Io that the directory could not be used. Several tests set the file's time back,
 * because a file older than 20 seconds with no live holder counts as abandoned.
 */
#include <gtest/gtest.h>

#include <pwd.h>

#include <thread>

#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/signin_dir.h"
#include "test_support.h"

namespace {

using brimo::tandem::DeviceLock;
using brimo::tandem::LockError;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tandem_test::TempDir;

constexpr milliseconds kThreeSeconds{3000};

// Uses the steady clock, so a change of the system time during a wait cannot distort the result.
std::chrono::steady_clock::duration time_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - start;
}

TEST(DeviceLock, NoLockFileAcquiresAtOnceAndWritesPid) {
  TempDir tmp;
  // This directory does not exist yet, so acquire has to create it, and the mode 0700 checked
  // below is the one it chose.
  const auto dir = tmp.path() / "signin";
  auto lock = DeviceLock::acquire(dir, kThreeSeconds);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), dir / "device.lock");
  EXPECT_EQ(tandem_test::read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  lock->release();
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST(DeviceLock, AbandonedLockIsTakenOverWithoutWaiting) {
  TempDir dir;
  tandem_test::write_file(dir.path() / "device.lock", "99999\n");
  // One second past the abandonment age of 20 s.
  tandem_test::set_mtime(dir.path() / "device.lock", seconds(-21));
  // Starts as an error only to have something to assign to: time_of returns the duration, so the
  // lambda has to store the lock outside itself.
  std::expected<DeviceLock, LockError> lock = std::unexpected(LockError{});
  const auto took = time_of([&] { lock = DeviceLock::acquire(dir.path(), kThreeSeconds); });
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(tandem_test::read_file(dir.path() / "device.lock"), std::to_string(::getpid()) + "\n");
  // Less than the 3 s timeout, so the takeover did not come from waiting it out.
  EXPECT_LT(took, seconds(2));
}

TEST(DeviceLock, FreshOrFutureLockTimesOut) {
  // None of these files reaches 20 s during the 3 s wait: the one 10 s old ends at about 13 s, and
  // the one dated an hour ahead has a negative age throughout.
  const struct {
    const char* name;
    seconds mtime_offset;
  } cases[] = {{"5 s old", seconds(-5)}, {"in the future", seconds(3600)}, {"10 s old", seconds(-10)}};
  for (const auto& c : cases) {
    TempDir dir;
    tandem_test::write_file(dir.path() / "device.lock", "1\n");
    tandem_test::set_mtime(dir.path() / "device.lock", c.mtime_offset);
    std::expected<DeviceLock, LockError> lock = std::unexpected(LockError{});
    const auto took = time_of([&] { lock = DeviceLock::acquire(dir.path(), kThreeSeconds); });
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_EQ(lock.error().kind, LockError::Kind::Timeout) << c.name;
    // The lower bound shows that the whole timeout was used; the upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, kThreeSeconds) << c.name;
    EXPECT_LT(took, seconds(15)) << c.name;
    EXPECT_EQ(tandem_test::read_file(dir.path() / "device.lock"), "1\n") << c.name;
  }
}

TEST(DeviceLock, UncreatableDirectoryIsIoError) {
  TempDir tmp;
  // A regular file in the middle of the path makes it impossible to create the directory below it.
  tandem_test::write_file(tmp.path() / "file", "x");
  auto lock = DeviceLock::acquire(tmp.path() / "file" / "signin", kThreeSeconds);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
  EXPECT_FALSE(lock.error().message.empty());
}

TEST(DeviceLock, DirectoryThatIsALinkOrForeignIsIoError) {
  TempDir tmp;
  const auto real = tmp.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, tmp.path() / "linked");
  // The link's target would be a usable directory, so the refusal is due to the link itself.
  // Nothing may appear in the target either.
  auto linked = DeviceLock::acquire(tmp.path() / "linked", kThreeSeconds);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, LockError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(real / "device.lock"));

  // The link half has already run here; without root only the ownership half is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const auto foreign = tmp.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Root may write into this directory regardless of its mode, so the error has to come from
  // looking at the owner and not from a denied write.
  auto lock = DeviceLock::acquire(foreign, kThreeSeconds);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(foreign / "device.lock"));
}

TEST(DeviceLock, LinkAtTheLockNameIsNeverFollowed) {
  TempDir dir;
  const auto victim = dir.path() / "victim";
  // The link dangles: opening the name for creation and following it would create victim. The link
  // occupies the name, so the outcome is a timeout.
  std::filesystem::create_symlink(victim, dir.path() / "device.lock");
  auto lock = DeviceLock::acquire(dir.path(), milliseconds(200));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, LockError::Kind::Timeout);
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST(DeviceLock, ReleaseIsIdempotent) {
  TempDir dir;
  auto lock = DeviceLock::acquire(dir.path(), kThreeSeconds);
  ASSERT_TRUE(lock.has_value());
  lock->release();
  EXPECT_FALSE(lock->held());
  // Another holder's file must not be removed by a second release.
  tandem_test::write_file(dir.path() / "device.lock", "other\n");
  lock->release();
  EXPECT_EQ(tandem_test::read_file(dir.path() / "device.lock"), "other\n");
}

TEST(DeviceLock, ReleaseAfterSomeoneRemovedTheFile) {
  TempDir dir;
  auto lock = DeviceLock::acquire(dir.path(), kThreeSeconds);
  ASSERT_TRUE(lock.has_value());
  std::filesystem::remove(dir.path() / "device.lock");
  // There is no file left to remove, but the guard must still stop counting as held.
  lock->release();
  EXPECT_FALSE(lock->held());
}

TEST(DeviceLock, SecondAcquireInTheSameProcessWaits) {
  TempDir dir;
  {
    auto first = DeviceLock::acquire(dir.path(), kThreeSeconds);
    ASSERT_TRUE(first.has_value());
    // Same process and same thread, yet the lock is not re-entrant: the second call waits its 200
    // ms and fails.
    auto second = DeviceLock::acquire(dir.path(), milliseconds(200));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::Timeout);

    // A waiter gets the lock once the holder lets go.
    std::thread holder([lock = std::move(*first)]() mutable {
      // Gives the main thread time to start waiting, so that the release happens during its
      // acquire. The lambda owns the guard by then, and what is left in first has nothing to
      // release.
      std::this_thread::sleep_for(milliseconds(100));
      lock.release();
    });
    auto waiter = DeviceLock::acquire(dir.path(), seconds(30));
    holder.join();
    EXPECT_TRUE(waiter.has_value());
  }
  // The guard's destruction released it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.lock"));
}

TEST(DeviceLock, MovedGuardReleasesOnce) {
  TempDir dir;
  auto lock = DeviceLock::acquire(dir.path(), kThreeSeconds);
  ASSERT_TRUE(lock.has_value());
  DeviceLock moved = std::move(*lock);
  // Reading the moved-from guard is intended: it must report not held, or its destructor would
  // release a second time.
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.lock"));
}

TEST(DeviceLock, ReleaseNeverRemovesAFileThatIsNoLongerItsOwn) {
  TempDir dir;
  const auto file = dir.path() / "device.lock";
  auto lock = DeviceLock::acquire(dir.path(), kThreeSeconds);
  ASSERT_TRUE(lock.has_value());
  // Someone else removed this holder's file and made a lock file of their own.
  std::filesystem::remove(file);
  tandem_test::write_file(file, "4242\n");
  // The new file has the same path as the old one, so release cannot go by the name alone.
  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_EQ(tandem_test::read_file(file), "4242\n");
}

TEST(DeviceLock, ALiveHolderIsNeverTakenOverHoweverOldItsFileLooks) {
  TempDir dir;
  const auto file = dir.path() / "device.lock";
  auto holder = DeviceLock::acquire(dir.path(), kThreeSeconds);
  ASSERT_TRUE(holder.has_value());
  // The holder is still at work (a credential-store call that runs long)
  // while its file's last write looks older than the abandonment age.
  tandem_test::set_mtime(file, seconds(-25));
  // Assigned on the second thread and read only after the join below, so the two threads never
  // touch it at once.
  std::expected<DeviceLock, LockError> waiter = std::unexpected(LockError{});
  std::thread([&] { waiter = DeviceLock::acquire(dir.path(), milliseconds(300)); }).join();
  ASSERT_FALSE(waiter.has_value()) << "the live holder's lock was taken over";
  EXPECT_EQ(waiter.error().kind, LockError::Kind::Timeout);
  // The file still carries the holder's process id, so the waiter has not rewritten it.
  EXPECT_EQ(tandem_test::read_file(file), std::to_string(::getpid()) + "\n");
  holder->release();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DeviceLock, AHolderKeepsItsFileFreshForOtherPrograms) {
  TempDir dir;
  const auto file = dir.path() / "device.lock";
  auto lock = DeviceLock::acquire(dir.path(), kThreeSeconds);
  ASSERT_TRUE(lock.has_value());
  // Starts the file beyond the 20 s limit, so the loop below can end early only if the holder
  // renews the time.
  tandem_test::set_mtime(file, seconds(-25));
  // A program that only knows the file's age must see a live holder: the
  // holder writes the time anew well within the 20 s.
  const auto age = [&] {
    struct stat st{};
    ::stat(file.c_str(), &st);
    // Only whole seconds of the file time are used, so the age can come out up to one second too
    // high, never too low.
    return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  };
  // Bounds the polling, so a missing refresh ends in a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (age() > seconds(20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LT(age(), seconds(20)) << "the holder's file was not refreshed";
  // The refresh may change the time only; the process id in the file has to survive it.
  EXPECT_EQ(tandem_test::read_file(file), std::to_string(::getpid()) + "\n");
}

// A sign-in directory that exists (for example one named by
// BRIMO_SIGNIN_DIR) is the user's: neither the lock nor the marker narrows it.
TEST(DeviceLock, AnExistingSigninDirectoryKeepsItsMode) {
  TempDir tmp;
  const auto dir = tmp.path() / "shared-signin";
  std::filesystem::create_directory(dir);
  // Set explicitly, because the mode from create_directory depends on the umask.
  std::filesystem::permissions(dir, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  auto lock = DeviceLock::acquire(dir, kThreeSeconds);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  lock->release();
  // Runs after the lock is released, so the mode read below covers both users of the directory.
  brimo::tandem::write_signed_out_at(dir);
  EXPECT_GT(brimo::tandem::read_signed_out_at(dir), 0);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the user's directory was narrowed";
}

}  // namespace
