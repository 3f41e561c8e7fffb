// The update commands: the page downloads an installer, hands it to the
// shell in base64 chunks, and asks the shell to start it. The commands are
// plain functions over a DownloadSlot; what the web-view framework supplies
// (the progress event, the exit request, process start) comes in as seams.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brimo/os/process.h"

namespace brimo::update {

// The download in progress.
struct DownloadRecord {
  std::filesystem::path path;  // the installer file in the private update folder
  std::uint64_t total = 0;     // size the page announced; 0: none given
  std::uint64_t received = 0;  // bytes appended so far
  bool failed = false;         // a chunk could not be written: the file is partial for good
};

// One lock-guarded slot per process: empty, or one download record. A holder
// that leaves its critical section by an exception poisons the slot; every
// later lock() then fails with "state poisoned" and the record stays as it is.
class DownloadSlot {
 public:
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    std::optional<DownloadRecord>& record() { return slot_->record_; }

   private:
    friend class DownloadSlot;
    explicit Guard(DownloadSlot& slot);
    std::unique_lock<std::mutex> lock_;
    DownloadSlot* slot_;
    int exceptions_at_entry_;
  };

  std::expected<Guard, std::string> lock();

  // The private update folder made for this process when the per-user one
  // could not be used (see update_folder), once it was made.
  std::optional<std::filesystem::path> own_folder();
  void set_own_folder(std::filesystem::path folder);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<DownloadRecord> record_;
  std::mutex folder_mutex_;
  std::optional<std::filesystem::path> own_folder_;
};

// Name of the progress event.
inline constexpr std::string_view kProgressEvent = "brimo://update-progress";

// Sends an event with a JSON payload to every page (errors are ignored).
using Emitter = std::function<void(std::string_view name, std::string_view json)>;
// Asks the event loop to end the process with a status (the framework's exit
// request; when the loop is already gone it runs the exit clean-up and ends
// the process itself).
using ExitRequester = std::function<void(int status)>;
// Starts a program without waiting for it (os::start_detached by default).
using ProcessStarter = std::function<std::expected<void, std::string>(const os::ProcessSpec&)>;
// Checks an installer's code signature (codesign::verify with the
// compiled-in policy by default). The error is a diagnostic detail.
using SignatureCheck = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// Sleeps on the delayed-exit thread (std::this_thread::sleep_for by default).
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

struct InstallSeams {
  ExitRequester request_exit;  // required
  ProcessStarter start;        // empty: os::start_detached
  SignatureCheck check;        // empty: codesign::verify(path, codesign::default_policy())
  Sleeper sleep;               // empty: std::this_thread::sleep_for
};

// Error texts the page sees.
inline constexpr std::string_view kBadName = "bad installer name";
inline constexpr std::string_view kUnsupportedKind = "unsupported installer kind";
inline constexpr std::string_view kPoisoned = "state poisoned";
inline constexpr std::string_view kNoDownload = "no download in progress";
inline constexpr std::string_view kBadBase64 = "bad base64";
inline constexpr std::string_view kIncomplete = "incomplete download";
inline constexpr std::string_view kSizeMismatch = "size mismatch";
inline constexpr std::string_view kSignatureError = "installer signature could not be verified";
inline constexpr std::string_view kStartFailed = "Failed to start installer: ";

// Delay between starting the installer and the exit request.
inline constexpr std::chrono::nanoseconds kExitDelay{900'000'000};

// The folder installers are downloaded to, private to this user (mode 0700,
// checked by os::ensure_private_dir): "$XDG_RUNTIME_DIR/brimo-update" when
// XDG_RUNTIME_DIR names an absolute, real directory of this user that no one
// else may enter; else "brimo-update-<uid>" in the temporary directory; and
// when that name is taken by anything not ours (another user's folder, a
// link, a file), a folder of a fresh name made with mkdtemp
// ("brimo-update-<uid>-XXXXXX"), remembered in the slot for the rest of
// the process. A shared temporary directory thus never blocks an update
// and never holds one in a folder another user controls.
std::expected<std::filesystem::path, std::string> update_folder(DownloadSlot& slot);

// brimo_update_begin: creates (or truncates) the installer file in the
// private update folder and starts a new record; the partial file of a
// download whose writing failed is removed first. `total` absent means 0.
// Replies the file's path.
std::expected<std::string, std::string> update_begin(DownloadSlot& slot, std::string_view filename,
                                                     std::optional<std::uint64_t> total);

// brimo_update_chunk: decodes `data`, appends it to the installer file and
// emits the progress event. Replies the bytes received so far.
std::expected<std::uint64_t, std::string> update_chunk(DownloadSlot& slot, std::string_view data,
                                                       const Emitter& emit);

// brimo_update_install: checks size and signature, starts the installer and
// a detached thread that requests exit 0 after kExitDelay. Replies the path.
std::expected<std::string, std::string> update_install(DownloadSlot& slot, const InstallSeams& seams);

// --- the rules the commands are made of ---

// The file name kept from the page's `filename`, or kBadName.
std::expected<std::string, std::string> clean_installer_name(std::string_view filename);
// True when the ASCII-lowercased name ends with ".exe", ".msi", ".appimage" or ".deb".
bool is_installer_kind(std::string_view name);
// Decodes one chunk (standard alphabet; blanks skipped; the first '=' ends
// it; leftover bits dropped). Empty optional on any other byte.
std::optional<std::string> decode_chunk(std::string_view data);
// -1 when total is 0, else received/total in percent, rounded, at most 100.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);
// {"received":N,"total":N,"percent":N}
std::string progress_payload(std::uint64_t received, std::uint64_t total, std::int32_t percent);
// The program that starts the installer at `path`.
os::ProcessSpec launcher_for(const std::filesystem::path& path);
// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The body of the thread that ends the shell after an installer was started.
void delayed_exit_thread(const ExitRequester& request_exit, const Sleeper& sleep);

}  // namespace brimo::update
