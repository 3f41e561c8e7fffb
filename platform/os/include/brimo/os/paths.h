// Paths and folders of the operating system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimo::os {

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// What ensure_private_dir does with the mode of a folder that exists already.
enum class ExistingMode {
  Narrow,  // group and other rights are removed (the folder is ours alone)
  Keep,    // left as it is (a folder the user chose and may share)
};

// Makes `dir` a folder of this user's own: missing parents are created with
// the default mode, `dir` itself with mode 0700. An existing `dir` must be a
// real directory (not a symbolic link) owned by the current user; otherwise
// the call fails with an error text (another local user must not be able to
// plant or swap files in it).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    ExistingMode existing = ExistingMode::Narrow);

// The path of the running executable (/proc/self/exe resolved).
std::expected<std::filesystem::path, std::string> executable_path();

// The user's default UI language as a Windows LANGID, derived from the
// locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): "fa..." -> 0x0429,
// "en..." -> 0x0409, "ar..." -> 0x0401, other languages by the same primary
// language table; unknown -> 0.
std::uint16_t user_default_ui_language();

// The LANGID for one locale name ("fa_IR.UTF-8", "en", "fa:en" for a
// LANGUAGE list): its language code looked up in the primary language
// table; "C", "POSIX" and unknown codes give 0.
std::uint16_t langid_for_locale(std::string_view locale);

}  // namespace brimo::os
