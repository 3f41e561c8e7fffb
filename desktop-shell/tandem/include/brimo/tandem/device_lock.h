// The device lock: one sign-in operation at a time across all Brimo shells
// of the user. The lock is the existence of "device.lock" in the sign-in
// directory; a lock file whose last write is more than 20 seconds old counts
// as abandoned and is taken over.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimo::tandem {

inline constexpr std::string_view kDeviceLockName = "device.lock";
inline constexpr std::chrono::seconds kLockAbandonedAfter{20};
inline constexpr std::chrono::milliseconds kLockRetryInterval{40};

struct LockError {
  enum class Kind { Timeout, Io };
  Kind kind;
  std::string message;  // the system's error text for Io; empty for Timeout
};

class DeviceLock {
 public:
  // Creates `dir` when missing (mode 0700; an existing `dir` that is a
  // symbolic link or not the user's own is an Io error), then creates the
  // lock file exclusively (never following a link at its name) and writes
  // the process id and LF into it. While the file exists and is not
  // abandoned it retries every 40 ms until `timeout` has passed (Timeout).
  static std::expected<DeviceLock, LockError> acquire(const std::filesystem::path& dir,
                                                      std::chrono::milliseconds timeout);

  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  // Removes the lock file when held (a failed removal is ignored) and marks
  // the guard released. A second call does nothing.
  void release() noexcept;

  bool held() const noexcept { return held_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit DeviceLock(std::filesystem::path path) : path_(std::move(path)), held_(true) {}

  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace brimo::tandem
