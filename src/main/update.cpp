#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "brimo/codesign/codesign.h"
#include "brimo/os/fatal.h"
#include "brimo/os/paths.h"

namespace brimo::update {

// --- DownloadSlot ---

DownloadSlot::Guard::Guard(DownloadSlot& slot)
    : lock_(slot.mutex_), slot_(&slot), exceptions_at_entry_(std::uncaught_exceptions()) {}

DownloadSlot::Guard::~Guard() {
  // Leaving the critical section by an exception means the record may be
  // half-changed: mark the slot before the mutex is released.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) slot_->poisoned_ = true;
}

std::expected<DownloadSlot::Guard, std::string> DownloadSlot::lock() {
  Guard guard(*this);
  if (poisoned_) return std::unexpected(std::string(kPoisoned));
  return guard;
}

std::optional<std::filesystem::path> DownloadSlot::own_folder() {
  std::lock_guard lock(folder_mutex_);
  return own_folder_;
}

void DownloadSlot::set_own_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex_);
  own_folder_ = std::move(folder);
}

namespace {

constexpr std::string_view kFolderName = "brimo-update";
constexpr std::size_t kMaxNameBytes = 128;

std::string os_error_text(int err) { return std::strerror(err); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// True for an absolute path naming a real directory (not a link) of this
// user that no one else may enter.
bool private_base(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  return ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The update folder and the installer in it must still be ours alone when
// the installer is checked and started: the folder a real directory of this
// user with no access for others, the file a regular file of this user.
bool still_private(const std::filesystem::path& path, const struct stat& file) {
  struct stat dir {};
  if (::lstat(path.parent_path().c_str(), &dir) != 0) return false;
  return S_ISDIR(dir.st_mode) && dir.st_uid == ::geteuid() && (dir.st_mode & 077) == 0 &&
         S_ISREG(file.st_mode) && file.st_uid == ::geteuid();
}

enum : std::uint8_t { kSkip = 0x40, kEnd = 0x41, kBad = 0xFF };

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(i);
    t['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['\t'] = t['\n'] = t['\r'] = t[' '] = kSkip;
  t['='] = kEnd;
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

// --- rules ---

std::expected<std::string, std::string> clean_installer_name(std::string_view filename) {
  const auto sep = filename.find_last_of("/\\");
  if (sep != std::string_view::npos) filename.remove_prefix(sep + 1);
  std::string kept;
  for (char c : filename) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) kept.push_back(c);
  }
  const auto first = kept.find_first_not_of('.');
  if (first == std::string::npos) return std::unexpected(std::string(kBadName));
  const auto last = kept.find_last_not_of('.');
  kept = kept.substr(first, last - first + 1);
  if (kept.size() > kMaxNameBytes) return std::unexpected(std::string(kBadName));
  return kept;
}

bool is_installer_kind(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view kind : {".exe", ".msi", ".appimage", ".deb"}) {
    if (lower.ends_with(kind)) return true;
  }
  return false;
}

std::optional<std::string> decode_chunk(std::string_view data) {
  std::string out;
  out.resize(data.size() / 4 * 3 + 3);
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = p + data.size();
  std::uint32_t acc = 0;  // the 16-bit accumulator
  unsigned bits = 0;      // bits waiting in it beyond the last output byte
  for (;;) {
    // Whole groups of four plain characters while the accumulator is
    // aligned; three bytes each, as the bit-by-bit rule below gives them.
    if (bits == 0) {
      while (end - p >= 4) {
        const std::uint32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        p += 4;
      }
    }
    if (p == end) break;
    const std::uint8_t v = kDecode[*p++];
    if (v == kSkip) continue;
    if (v == kEnd) break;
    if (v == kBad) return std::nullopt;
    acc = ((acc << 6) | v) & 0xFFFF;
    if (bits < 2) {
      bits += 6;
    } else {
      bits -= 2;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  const double pct = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::min(pct, 100.0));
}

std::string progress_payload(std::uint64_t received, std::uint64_t total, std::int32_t percent) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "{\"received\":%llu,\"total\":%llu,\"percent\":%d}",
                              static_cast<unsigned long long>(received),
                              static_cast<unsigned long long>(total), static_cast<int>(percent));
  return std::string(buf, static_cast<std::size_t>(n));
}

os::ProcessSpec launcher_for(const std::filesystem::path& path) {
  const std::string name = ascii_lower(path.filename().string());
  os::ProcessSpec proc;
  proc.in = os::Stdio::Inherit;
  proc.out = os::Stdio::Null;
  proc.err = os::Stdio::Null;
  if (name.ends_with(".exe") || name.ends_with(".msi")) {
    proc.program = "cmd";
    proc.args = {"/C", "start", "", path.string(), "/S", "/UPDATE", "/R"};
  } else if (name.ends_with(".appimage")) {
    proc.program = path.string();
  } else {
    proc.program = "xdg-open";
    proc.args = {path.string()};
  }
  return proc;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= n;
    std::uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void delayed_exit_thread(const ExitRequester& request_exit, const Sleeper& sleep) {
  if (sleep) {
    sleep(kExitDelay);
  } else {
    std::this_thread::sleep_for(kExitDelay);
  }
  request_exit(0);
}

// --- the update folder ---

std::expected<std::filesystem::path, std::string> update_folder(DownloadSlot& slot) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); private_base(runtime)) {
    const std::filesystem::path dir = std::filesystem::path(runtime) / kFolderName;
    if (os::ensure_private_dir(dir)) return dir;
  }
  const std::filesystem::path tmp = os::temp_dir();
  const std::string per_user = std::string(kFolderName) + "-" + std::to_string(::geteuid());
  const std::filesystem::path dir = tmp / per_user;
  if (os::ensure_private_dir(dir)) return dir;
  // The name is taken by something not ours: this process's own folder of
  // a fresh name, made once.
  if (auto own = slot.own_folder(); own && os::ensure_private_dir(*own)) return *own;
  std::string fresh = (tmp / (per_user + "-XXXXXX")).string();
  if (::mkdtemp(fresh.data()) == nullptr) return std::unexpected(os_error_text(errno));
  slot.set_own_folder(fresh);
  return std::filesystem::path(fresh);
}

// --- commands ---

std::expected<std::string, std::string> update_begin(DownloadSlot& slot, std::string_view filename,
                                                     std::optional<std::uint64_t> total) try {
  const std::uint64_t announced = total.value_or(0);
  auto name = clean_installer_name(filename);
  if (!name) return std::unexpected(name.error());
  if (!is_installer_kind(*name)) return std::unexpected(std::string(kUnsupportedKind));

  auto dir = update_folder(slot);
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / *name;

  // A download whose writing failed (a full disk) is not finished by anyone:
  // its partial file goes before the next one takes space.
  if (auto guard = slot.lock(); guard && guard->record() && guard->record()->failed &&
                                guard->record()->path != path) {
    ::unlink(guard->record()->path.c_str());
    guard->record()->failed = false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  ::close(fd);

  auto guard = slot.lock();
  if (!guard) return std::unexpected(guard.error());
  guard->record() = DownloadRecord{path, announced, 0};
  return path_text(path);
} catch (const std::exception& e) {
  return std::unexpected(std::string("update failed: ") + e.what());
}

std::expected<std::uint64_t, std::string> update_chunk(DownloadSlot& slot, std::string_view data,
                                                       const Emitter& emit) try {
  const auto bytes = decode_chunk(data);
  if (!bytes) return std::unexpected(std::string(kBadBase64));

  std::uint64_t received = 0;
  std::uint64_t total = 0;
  {
    auto guard = slot.lock();
    if (!guard) return std::unexpected(guard.error());
    auto& record = guard->record();
    if (!record) return std::unexpected(std::string(kNoDownload));
    Fd file(::open(record->path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) {
      record->failed = true;
      return std::unexpected(os_error_text(errno));
    }
    if (auto written = write_all(file.fd, *bytes); !written) {
      record->failed = true;
      return std::unexpected(os_error_text(written.error()));
    }
    record->received += bytes->size();
    received = record->received;
    total = record->total;
  }
  if (emit) emit(kProgressEvent, progress_payload(received, total, progress_percent(received, total)));
  return received;
} catch (const std::exception& e) {
  return std::unexpected(std::string("update failed: ") + e.what());
}

std::expected<std::string, std::string> update_install(DownloadSlot& slot, const InstallSeams& seams) try {
  DownloadRecord record;
  {
    auto guard = slot.lock();
    if (!guard) return std::unexpected(guard.error());
    if (!guard->record()) return std::unexpected(std::string(kNoDownload));
    record = *guard->record();
  }

  // The file is looked at through one descriptor opened without following
  // links; what is checked and started is that file in our private folder.
  Fd file(::open(record.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) != record.received) {
    return std::unexpected(std::string(kIncomplete));
  }
  if (record.total != 0 && record.total != record.received) {
    return std::unexpected(std::string(kSizeMismatch));
  }

  if (!still_private(record.path, st)) return std::unexpected(std::string(kSignatureError));
  const auto checked = seams.check ? seams.check(record.path)
                                   : codesign::verify(record.path, codesign::default_policy());
  if (!checked) return std::unexpected(std::string(kSignatureError));

  const os::ProcessSpec launcher = launcher_for(record.path);
  const auto started = seams.start ? seams.start(launcher) : os::start_detached(launcher);
  if (!started) return std::unexpected(std::string(kStartFailed) + started.error());

  try {
    std::thread([request_exit = seams.request_exit, sleep = seams.sleep] {
      delayed_exit_thread(request_exit, sleep);
    }).detach();
  } catch (const std::system_error& e) {
    os::fatal(std::string("failed to spawn thread: ") + e.what());
  }
  return path_text(record.path);
} catch (const std::exception& e) {
  return std::unexpected(std::string("update failed: ") + e.what());
}

}  // namespace brimo::update
