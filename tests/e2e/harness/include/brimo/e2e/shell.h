// Running the shell under test, screenshots and per-test output files.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brimo/e2e/process.h"

namespace brimo::e2e {

// The shell executable: $BRIMO_E2E_SHELL when set, else the build's
// src/main/brimo-vendra.
std::string shell_path();

// Starts the shell with `args` and environment changes `env` (on top of the
// sandbox's environment).
std::expected<Process, std::string> start_shell(const std::vector<std::string>& args = {},
                                                const Env& env = {});

// The sandbox's private temporary folder ($BRIMO_E2E_TMP).
std::filesystem::path sandbox_tmp();

// Writes an executable stand-in program `name` (a /bin/sh script whose body
// is `script`) into sandbox_tmp()/bin. Pass stubs_env() to the shell so the
// stand-ins come first on PATH. Example, a speech program that records its
// arguments:
//   write_stub("spd-say", "printf '%s\n' \"$*\" >> \"$BRIMO_E2E_TMP/spd-say.log\"");
std::expected<std::filesystem::path, std::string> write_stub(std::string_view name, std::string_view script);
// {"PATH": sandbox_tmp()/bin + ":" + $PATH}
Env stubs_env();

// This test's output folder, <build>/e2e-artifacts/<module-less test name>/
// (made on first use): "<Suite>.<Case>" of the running gtest case.
std::filesystem::path artifact_dir();

// A PNG of the whole X screen (`import -window root`), saved as
// artifact_dir()/<name>.png. Fails with a reason (no display, import failed).
std::expected<std::filesystem::path, std::string> screenshot(std::string_view name);

// Like screenshot(), once the screen has settled: captures until two
// successive captures (300 ms apart) show the same pixels, or `timeout`
// passes (then the last capture is kept).
std::expected<std::filesystem::path, std::string> screenshot_settled(
    std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct ImageInfo {
  long colours = 0;       // distinct colours; a blank screen has 1
  std::string signature;  // hash of the pixels (equal pixels, equal signature)
};
std::expected<ImageInfo, std::string> image_info(const std::filesystem::path& png);

}  // namespace brimo::e2e
