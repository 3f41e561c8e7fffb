// Start-up values of the shell: the effective panel address, the localized
// title and the boot language the installer left in the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimo::shell {

// Sets the environment variable `name` to "1" unless it is present (an
// empty value counts as present and is kept), in the process's own
// environment so every child process inherits it. The error is the
// operating system's error number.
std::expected<void, int> default_env(const char* name);

// The thread that builds the application context: its name and stack size.
inline constexpr char kContextThreadName[] = "brimo-context";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `body` on a new thread with the context thread's stack size and
// waits for it to end. The error is pthread_create's error number (the
// thread did not start and `body` did not run).
std::expected<void, int> run_on_context_thread(const std::function<void()>& body);

// The panel address for the whole run. `argv` is the whole command line,
// the program's path first. The first argument is taken, unchanged, when it
// is an https address on the built-in panel's host (the parser's lower-case
// scheme and serialized host compared; port, path, query and fragment are
// not); in every other case the built-in panel address is used.
std::string panel_start(std::span<const std::string> argv);

// "وندرا" when the primary language (low 10 bits) of the LANGID is Persian
// (0x29), otherwise "Vendra".
std::string title_for_langid(std::uint16_t langid);

// The title for the user's current UI language, asked at every call.
std::string localized_title();

// The case-sensitive test on the raw text for a remote address: its first
// four bytes are "http".
bool begins_with_http(std::string_view address);

// Publishers whose registry keys may hold the installer's language, in the
// order they are tried: the configured publisher (when there is one, an
// empty one included), then the second dot-separated segment of the
// application identifier (when it contains a ".").
std::vector<std::string> registry_candidates(const std::optional<std::string>& publisher,
                                             std::string_view identifier);

// Reads the output of `reg query ... /v "Installer Language"`: the last
// white-space-separated piece as an unsigned 32-bit decimal number, its low
// 10 bits 0x29 → "fa", 0x09 → "en", 0x01 → "ar", any other → "". Nothing
// when the output holds no such number (the next candidate is tried then).
std::optional<std::string> language_from_reg_output(std::string_view output);

// The boot language the page is told about: each candidate's key
// "HKCU\Software\<candidate>\<product>" is queried with the `reg` tool
// found on PATH until one answers with a number; "" when none does.
std::string boot_language(std::string_view product_name, const std::optional<std::string>& publisher,
                          std::string_view identifier);

}  // namespace brimo::shell
