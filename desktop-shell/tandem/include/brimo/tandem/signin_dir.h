// The sign-in directory shared by all Brimo shells of one user, the clock of
// the sign-in time stamps and the sign-out marker "signed-out-at".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brimo::tandem {

// Name of the sign-out marker file in the sign-in directory.
inline constexpr std::string_view kSignedOutAtName = "signed-out-at";

// 32-bit FNV-1a style hash of the bytes (start 0x84222325, prime 0x1B3):
// the low 32 bits of 64-bit FNV-1a.
std::uint32_t home_hash(std::string_view bytes);

// The sign-in directory, computed afresh from the environment on each call:
// $BRIMO_SIGNIN_DIR when set and not empty (taken as it is); otherwise
// $XDG_RUNTIME_DIR (when set and not empty) or the temporary directory,
// joined with "brimo-signin-" and the 8 lower-case hex digits of
// home_hash($HOME) ($HOME unset, empty or not UTF-8 hashes nothing). Never
// creates anything.
std::filesystem::path signin_dir();

// Milliseconds since 1970-01-01 UTC (truncated); 0 before 1970.
std::int64_t now_ms();

// The sign-out marker's time stamp in `dir`; 0 when the file is missing,
// unreadable, not UTF-8, or not exactly a signed 64-bit decimal number after
// trimming white space.
std::int64_t read_signed_out_at(const std::filesystem::path& dir);

// Writes a new marker: the larger of now_ms() and the previous value + 1,
// in decimal followed by LF. Creates `dir` (mode 0700) when missing (an
// existing one keeps its mode); refuses
// a `dir` that is a symbolic link or not the user's own, and never follows a
// symbolic link at the marker's name. Every failure is ignored.
void write_signed_out_at(const std::filesystem::path& dir);

}  // namespace brimo::tandem
