// Paths and folders on POSIX.
#include "brimo/os/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace brimo::os {
namespace {

std::string error_text(int err) { return std::strerror(err); }

// Checks an existing folder through a descriptor opened without following a
// final symbolic link, so what is checked is what stays in place. A folder
// of ours with group or other rights is narrowed to 0700 when asked.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir,
                                                   ExistingMode existing) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return std::unexpected("refusing " + dir.string() + ": it is a symbolic link, not a directory");
      }
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected("refusing " + dir.string() + ": it is not a directory");
      }
    }
    return std::unexpected(error_text(err));
  }
  struct stat st{};
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(error_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected("refusing " + dir.string() + ": it is owned by another user");
  } else if (existing == ExistingMode::Narrow && (st.st_mode & 0077) != 0 &&
             ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(error_text(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    ExistingMode existing) {
  if (dir.empty()) return std::unexpected(error_text(ENOENT));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(error_text(errno));
    std::filesystem::path parent = dir.lexically_normal().parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(ec.message());
    }
    // An existing entry here means another process made it at the same
    // time; it is checked like any existing one below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(error_text(errno));
    }
  }
  return check_private_dir(dir, existing);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

namespace {

struct LanguageEntry {
  std::string_view code;  // ISO 639 code as it appears in a locale name
  std::uint16_t langid;   // primary language with its default sub-language
};

// Primary languages and the LANGID Windows gives each of them by default.
constexpr LanguageEntry kLanguages[] = {
    {"af", 0x0436}, {"am", 0x045E}, {"ar", 0x0401}, {"as", 0x044D}, {"az", 0x042C},
    {"be", 0x0423}, {"bg", 0x0402}, {"bn", 0x0445}, {"br", 0x047E}, {"bs", 0x141A},
    {"ca", 0x0403}, {"ckb", 0x0492}, {"cs", 0x0405}, {"cy", 0x0452}, {"da", 0x0406},
    {"de", 0x0407}, {"dv", 0x0465}, {"el", 0x0408}, {"en", 0x0409}, {"es", 0x0C0A},
    {"et", 0x0425}, {"eu", 0x042D}, {"fa", 0x0429}, {"fi", 0x040B}, {"fil", 0x0464},
    {"fo", 0x0438}, {"fr", 0x040C}, {"fy", 0x0462}, {"ga", 0x083C}, {"gd", 0x0491},
    {"gl", 0x0456}, {"gu", 0x0447}, {"ha", 0x0468}, {"he", 0x040D}, {"hi", 0x0439},
    {"hr", 0x041A}, {"hu", 0x040E}, {"hy", 0x042B}, {"id", 0x0421}, {"ig", 0x0470},
    {"is", 0x040F}, {"it", 0x0410}, {"iw", 0x040D}, {"ja", 0x0411}, {"ka", 0x0437},
    {"kk", 0x043F}, {"km", 0x0453}, {"kn", 0x044B}, {"ko", 0x0412}, {"ky", 0x0440},
    {"lb", 0x046E}, {"lo", 0x0454}, {"lt", 0x0427}, {"lv", 0x0426}, {"mk", 0x042F},
    {"ml", 0x044C}, {"mn", 0x0450}, {"mr", 0x044E}, {"ms", 0x043E}, {"mt", 0x043A},
    {"nb", 0x0414}, {"ne", 0x0461}, {"nl", 0x0413}, {"nn", 0x0814}, {"no", 0x0414},
    {"or", 0x0448}, {"pa", 0x0446}, {"pl", 0x0415}, {"ps", 0x0463}, {"pt", 0x0416},
    {"ro", 0x0418}, {"ru", 0x0419}, {"si", 0x045B}, {"sk", 0x041B}, {"sl", 0x0424},
    {"so", 0x0477}, {"sq", 0x041C}, {"sr", 0x281A}, {"sv", 0x041D}, {"sw", 0x0441},
    {"ta", 0x0449}, {"te", 0x044A}, {"tg", 0x0428}, {"th", 0x041E}, {"ti", 0x0473},
    {"tk", 0x0442}, {"tl", 0x0464}, {"tr", 0x041F}, {"tt", 0x0444}, {"ug", 0x0480},
    {"uk", 0x0422}, {"ur", 0x0420}, {"uz", 0x0443}, {"vi", 0x042A}, {"xh", 0x0434},
    {"yo", 0x046A}, {"zh", 0x0804}, {"zu", 0x0435},
};

}  // namespace

std::uint16_t langid_for_locale(std::string_view locale) {
  // LANGUAGE may list several languages ("fa:en"); the first one counts.
  locale = locale.substr(0, locale.find(':'));
  // "fa_IR.UTF-8@euro": the language is what comes before the territory,
  // the code set and the modifier.
  std::string code(locale.substr(0, locale.find_first_of("_.@-")));
  std::ranges::transform(code, code.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  });
  for (const auto& entry : kLanguages) {
    if (entry.code == code) return entry.langid;
  }
  return 0;  // "C", "POSIX" and unknown languages
}

std::uint16_t user_default_ui_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return langid_for_locale(value);
  }
  return 0;
}

}  // namespace brimo::os
