// The device lock: one sign-in operation at a time across all Brimo shells
// of the user. The lock is the existence of "device.lock" in the sign-in
// directory; a lock file whose last write is more than 20 seconds old counts
// as abandoned and is taken over.
//
// Other programs of the user speak only that file protocol. Between our own
// processes the holder also keeps an advisory lock (flock) on the open file
// for as long as it holds, so a waiter of ours never judges a live holder
// abandoned, and a waiter takes an old file over only under that advisory
// lock and only while the path still names the file it judged. The holder
// rewrites the file's time every few seconds, so that a program that knows
// only the file's age sees a live holder too.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brimo::tandem {

inline constexpr std::string_view kDeviceLockName = "device.lock";
inline constexpr std::chrono::seconds kLockAbandonedAfter{20};
inline constexpr std::chrono::milliseconds kLockRetryInterval{40};
// How often a holder writes its file's time anew (well under the 20 s).
inline constexpr std::chrono::seconds kLockRefreshInterval{5};

struct LockError {
  enum class Kind { Timeout, Io };
  Kind kind;
  std::string message;  // the system's error text for Io; empty for Timeout
};

class DeviceLock {
 public:
  // Creates `dir` when missing (mode 0700; an existing `dir` that is a
  // symbolic link or not the user's own is an Io error, an existing one's
  // mode is left alone), then creates the lock file exclusively (never
  // following a link at its name) and writes the process id and LF into it.
  // While the file exists and is not abandoned it retries every 40 ms until
  // `timeout` has passed (Timeout).
  static std::expected<DeviceLock, LockError> acquire(const std::filesystem::path& dir,
                                                      std::chrono::milliseconds timeout);

  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  // When held: removes the lock file if the path still names this holder's
  // file (a failed removal is ignored; a file another process put there is
  // left alone) and marks the guard released. A second call does nothing.
  void release() noexcept;

  bool held() const noexcept { return held_ != nullptr; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct Held;  // the open lock file, kept fresh by the process's refresher thread

  DeviceLock(std::filesystem::path path, std::unique_ptr<Held> held);

  std::filesystem::path path_;
  std::unique_ptr<Held> held_;
};

}  // namespace brimo::tandem
