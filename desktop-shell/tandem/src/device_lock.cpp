#include "brimo/tandem/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "brimo/os/paths.h"

namespace brimo::tandem {
namespace {

bool abandoned(const struct stat& st) {
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - written > kLockAbandonedAfter;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` names the file open as `fd`.
bool names(const std::filesystem::path& path, int fd) {
  struct stat open_st{}, path_st{};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
         same_file(open_st, path_st);
}

void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the lock is held all the same
    done += static_cast<std::size_t>(n);
  }
}

// The advisory lock on an open lock file. True when taken; false when
// another open file holds it (only with `wait` false). A file system
// without advisory locks counts as taken: the file protocol alone applies.
bool advisory_lock(int fd, bool wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
}

enum class Found {
  InUse,     // held, young, or gone meanwhile: wait and try again
  Replaced,  // the path names another file now: try again at once
  Removed,   // it was abandoned and is removed: try again at once
};

// Looks at the lock file that is in the way and removes it when it is
// abandoned.
Found inspect(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Found::InUse;
    // Something that cannot be opened (a symbolic link at the name, a file
    // without read access) is judged by its age alone.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !abandoned(st)) return Found::InUse;
    ::unlink(path.c_str());
    return Found::Removed;
  }
  Found found = Found::InUse;
  if (advisory_lock(fd, /*wait=*/false)) {
    // Under the advisory lock no process of ours holds this file, and none
    // can remove it; it is judged only while the path still names it.
    struct stat open_st{}, path_st{};
    if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) {
      found = Found::InUse;
    } else if (!same_file(open_st, path_st)) {
      found = Found::Replaced;
    } else if (abandoned(open_st)) {
      ::unlink(path.c_str());
      found = Found::Removed;
    }
  }
  ::close(fd);  // lets the advisory lock go
  return found;
}

}  // namespace

// Writes the time of every lock file this process holds anew, every few
// seconds, on one thread of its own that sleeps while none is held. The
// thread is started by the first lock of a process (a child made by fork
// starts its own).
class Refresher {
 public:
  static Refresher& instance() {
    static Refresher* refresher = new Refresher;  // lives until the process ends
    return *refresher;
  }

  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.insert(fd);
    if (fds_.size() == 1) wake_.notify_one();
    if (running_in_ == ::getpid()) return;
    try {
      std::thread([this] { run(); }).detach();
      running_in_ = ::getpid();
    } catch (const std::system_error&) {
      // Without the thread the lock still holds; only programs that judge
      // by the file's age alone may take it over after 20 s. The next lock
      // tries again.
    }
  }

  // After this the file is never touched again, so it may be closed.
  void remove(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !fds_.empty(); });
      wake_.wait_for(lock, kLockRefreshInterval);
      for (const int fd : fds_) ::futimens(fd, nullptr);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<int> fds_;
  pid_t running_in_ = 0;
};

// The open lock file, holding the advisory lock, its time kept fresh.
struct DeviceLock::Held {
  int fd;
  explicit Held(int file) : fd(file) { Refresher::instance().add(fd); }
  ~Held() {
    Refresher::instance().remove(fd);
    ::close(fd);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

DeviceLock::DeviceLock(std::filesystem::path path, std::unique_ptr<Held> held)
    : path_(std::move(path)), held_(std::move(held)) {}

std::expected<DeviceLock, LockError> DeviceLock::acquire(const std::filesystem::path& dir,
                                                         std::chrono::milliseconds timeout) {
  if (auto made = os::ensure_private_dir(dir, os::ExistingMode::Keep); !made) {
    return std::unexpected(LockError{LockError::Kind::Io, made.error()});
  }
  std::filesystem::path path = dir / kDeviceLockName;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A waiter that opened the new file may hold its advisory lock for a
      // moment while it finds the file young.
      advisory_lock(fd, /*wait=*/true);
      write_pid(fd);
      return DeviceLock(std::move(path), std::make_unique<Held>(fd));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) {
      return std::unexpected(LockError{LockError::Kind::Io, std::system_category().message(err)});
    }
    const Found found = inspect(path);
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return std::unexpected(LockError{LockError::Kind::Timeout, {}});
    }
    if (found == Found::InUse) std::this_thread::sleep_for(kLockRetryInterval);
  }
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept = default;

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = std::move(other.held_);
  }
  return *this;
}

DeviceLock::~DeviceLock() { release(); }

void DeviceLock::release() noexcept {
  if (!held_) return;
  // Still under the advisory lock: no waiter of ours can replace the file
  // between the check and the removal.
  if (names(path_, held_->fd)) ::unlink(path_.c_str());
  held_.reset();  // no more refreshes; closes the file, letting the advisory lock go
}

}  // namespace brimo::tandem
