#include "brimo/tandem/device_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "brimo/os/paths.h"

namespace brimo::tandem {
namespace {

// Age of the file's last write, or none when its metadata cannot be read.
std::optional<std::chrono::nanoseconds> lock_age(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - written;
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

}  // namespace

std::expected<DeviceLock, LockError> DeviceLock::acquire(const std::filesystem::path& dir,
                                                         std::chrono::milliseconds timeout) {
  if (auto made = os::ensure_private_dir(dir); !made) {
    return std::unexpected(LockError{LockError::Kind::Io, made.error()});
  }
  std::filesystem::path path = dir / kDeviceLockName;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_pid(fd);
      ::close(fd);
      return DeviceLock(std::move(path));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) {
      return std::unexpected(LockError{LockError::Kind::Io, std::system_category().message(err)});
    }
    const auto age = lock_age(path);
    const bool abandoned = age && *age > kLockAbandonedAfter;
    if (abandoned) ::unlink(path.c_str());
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return std::unexpected(LockError{LockError::Kind::Timeout, {}});
    }
    if (!abandoned) std::this_thread::sleep_for(kLockRetryInterval);
  }
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)), held_(other.held_) {
  other.held_ = false;
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

DeviceLock::~DeviceLock() { release(); }

void DeviceLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  ::unlink(path_.c_str());
}

}  // namespace brimo::tandem
